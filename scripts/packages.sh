# Debian packages the build and the daemons need; sourced by test.sh and run.sh.
lodestar_packages=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libasio-dev
  libssl-dev openssl liblz4-dev
  libplist-dev libcli11-dev
  libnetfilter-queue-dev libmnl-dev iptables iproute2
  libncurses-dev tmux
  libbpf-dev libelf-dev zlib1g-dev clang-14 bpftool
  libsystemd-dev
  help2man man-db lintian systemd dpkg-dev zsh
  bind9-dnsutils
  dbus-daemon polkitd
)

# Installs whatever is missing; apt-get update runs only when something is.
lodestar_install_packages() {
  local missing=()
  local package
  for package in "${lodestar_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$package")
  done
  if ((${#missing[@]} > 0)); then
    echo "installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
