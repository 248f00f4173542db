# Writes the network bundle's Info.plist at build time, when the team of the
# development identity is known: -DTEMPLATE=… -DTEAM_FILE=… -DOUTPUT=… -DPROJECT_VERSION=…
file(READ ${TEAM_FILE} LODESTAR_TEAM)
string(STRIP "${LODESTAR_TEAM}" LODESTAR_TEAM)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
