#include "platform/code_signing/linux/dpkg_package_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lz4frame.h>
#include <openssl/evp.h>

#include "tests/support/temporary_directory.h"

namespace lodestar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    return text;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string lz4(const std::string& text) {
    std::string out(LZ4F_compressFrameBound(text.size(), nullptr), '\0');
    out.resize(LZ4F_compressFrame(out.data(), out.size(), text.data(), text.size(), nullptr));
    return out;
}

// A package database: two programs of "tools" and a library of "libfast"
// from the distribution's archive (an LZ4 index), "homemade" whose archive
// has a newer version by now, and "solo" installed by hand (in no index).
class DpkgFixture : public ::testing::Test {
protected:
    testing::TemporaryDirectory directory;
    fs::path database = directory.path() / "dpkg";
    fs::path lists = directory.path() / "lists";
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;

    const std::string fetch = "#!fetch program\n";
    const std::string send = "#!send program\n";
    const std::string library = "library bytes\n";
    const std::string own = "homemade program\n";

    std::string statusText(bool withExtra = false) const {
        std::string text =
            "Package: tools\nStatus: install ok installed\nPriority: required\nArchitecture: amd64\n"
            "Version: 1.2-3\nDescription: two programs\n continued line\n\n"
            "Package: libfast\nStatus: install ok installed\nPriority: optional\nArchitecture: amd64\n"
            "Version: 4.0\n\n"
            "Package: homemade\nStatus: install ok installed\nPriority: required\nArchitecture: all\n"
            "Version: 0.1\n\n"
            "Package: solo\nStatus: install ok installed\nPriority: required\nArchitecture: all\n"
            "Version: 1\n\n"
            "Package: removed\nStatus: deinstall ok config-files\nVersion: 9\n";
        if (withExtra) text += "\nPackage: extra\nStatus: install ok installed\nVersion: 1\nArchitecture: all\n";
        return text;
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the database must be owned by root";
        write(database / "status", statusText());
        write(database / "info" / "tools.md5sums",
              md5Hex(fetch) + "  usr/bin/fetch\n" + md5Hex(send) + "  usr/bin/send\nnot a record\n" +
                  md5Hex(fetch) + "  usr/bin/fetch-again\n");
        write(database / "info" / "libfast:amd64.md5sums", md5Hex(library) + "  usr/lib/libfast.so.4\n");
        write(database / "info" / "homemade.md5sums", md5Hex(own) + "  bin/homemade\n");
        write(database / "info" / "solo.md5sums", md5Hex("solo\n") + "  usr/bin/solo\n");
        write(database / "info" / "extra.md5sums", md5Hex("extra\n") + "  usr/bin/extra\n");
        write(lists / "deb.example.org_debian_dists_stable_InRelease",
              "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\nOrigin: Debian\nLabel: Debian\n");
        write(lists / "deb.example.org_debian_dists_stable_main_binary-amd64_Packages.lz4",
              lz4("Package: tools\nVersion: 1.2-3\n\nPackage: libfast\nVersion: 4.0\n\nPackage: homemade\n"
                  "Version: 0.2\n"));
        write(lists / "third.example.net_repo_dists_x_InRelease", "Origin: Example Vendor\n");
        write(lists / "third.example.net_repo_dists_x_main_binary-amd64_Packages", "Package: libfast\nVersion: 4.0\n");
        write(directory.path() / "os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\n");
        for (const auto& path : {directory.path(), database, database / "info", lists}) {
            fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        }
    }

    DpkgPackageSource source() {
        return DpkgPackageSource({database, lists, directory.path() / "os-release"}, [this] { return now; });
    }
    static std::optional<PackagedFile> contentsOf(DpkgPackageSource& packages, const std::string& text) {
        const Bytes bytes = bytesOf(text);
        const ContentsMatch match = packages.matching(MemoryByteSource(bytes));
        EXPECT_TRUE(match.hashed);
        return match.file;
    }
};

TEST_F(DpkgFixture, ProgramsAreKnownByPathAndByContentsAndAChangedOneByNeither) {
    auto packages = source();
    ASSERT_EQ(packages.problem(), std::nullopt);
    EXPECT_EQ(packages.recordedFiles(), 6u);  // extra's list is there, but extra is not installed

    const auto fetchByPath = packages.recordedAt("/usr/bin/fetch");
    ASSERT_TRUE(fetchByPath);
    EXPECT_EQ(packagedIdentifier(*fetchByPath), "tools:/usr/bin/fetch");
    EXPECT_EQ(fetchByPath->origin, "Debian");
    EXPECT_TRUE(fetchByPath->platformBinary);  // required, from the system's own archive

    // A copy anywhere is the same program; its sibling is another one.
    EXPECT_EQ(contentsOf(packages, fetch), fetchByPath);
    const auto sendCopy = contentsOf(packages, send);
    ASSERT_TRUE(sendCopy);
    EXPECT_EQ(packagedIdentifier(*sendCopy), "tools:/usr/bin/send");
    EXPECT_NE(packagedCdhash(*sendCopy), packagedCdhash(*fetchByPath));
    EXPECT_EQ(packagedTeamIdentifier(sendCopy->origin), packagedTeamIdentifier(fetchByPath->origin));

    // The same bytes under another name (a hard link) are the same program.
    EXPECT_EQ(packages.recordedAt("/usr/bin/fetch-again"), fetchByPath);

    // One byte changed: nobody's program.
    std::string changed = fetch;
    changed[3] ^= 1;
    EXPECT_EQ(contentsOf(packages, changed), std::nullopt);
    EXPECT_EQ(packages.recordedAt("/usr/bin/unknown"), std::nullopt);
    EXPECT_EQ(packages.recordedAt("/usr/bin/removed"), std::nullopt);
}

// The kept form of the database answers every path and contents as they
// were recorded: a file at the top, a folder whose name begins another's,
// a path listed twice (its first record), the same contents in a package
// of an earlier name (which then names every copy), the merged /usr, and
// paths that are only a part of one recorded.
TEST_F(DpkgFixture, EveryPathAndContentsIsFoundAsRecorded) {
    write(database / "status", statusText() + "\nPackage: aaa-edges\nStatus: install ok installed\nVersion: 1\n"
                                              "Architecture: all\n");
    write(database / "info" / "aaa-edges.md5sums",
          md5Hex(fetch) + "  usr/bin2/fetch\n" + md5Hex("root\n") + "  toplevel\n" + md5Hex("one\n") +
              "  usr/bin2/twice\n" + md5Hex("two\n") + "  usr/bin2/twice\n");
    auto packages = source();
    ASSERT_EQ(packages.problem(), std::nullopt);
    const struct {
        const char* path;
        std::optional<std::string> identifier;
        std::optional<std::string> contents;  // what the record's digest is of
    } paths[] = {
        {"/usr/bin/fetch", "aaa-edges:/usr/bin2/fetch", fetch},
        {"/usr/bin2/fetch", "aaa-edges:/usr/bin2/fetch", fetch},
        {"/usr/bin/fetch-again", "aaa-edges:/usr/bin2/fetch", fetch},
        {"/toplevel", "aaa-edges:/toplevel", "root\n"},
        {"/usr/bin2/twice", "aaa-edges:/usr/bin2/twice", "one\n"},
        {"/usr/bin/homemade", "homemade:/bin/homemade", own},
        {"/usr/bin/send", "tools:/usr/bin/send", send},
        {"/usr/bin2", std::nullopt, std::nullopt},
        {"/usr/bin2/", std::nullopt, std::nullopt},
        {"/toplevel/", std::nullopt, std::nullopt},
        {"/usr/bin/fetc", std::nullopt, std::nullopt},
        {"usr/bin/fetch", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& row : paths) {
        SCOPED_TRACE(row.path);
        const auto file = packages.recordedAt(row.path);
        ASSERT_EQ(file.has_value(), row.identifier.has_value());
        if (!file) continue;
        EXPECT_EQ(packagedIdentifier(*file), *row.identifier);
        std::string hex;
        for (const unsigned char byte : file->recordedDigest) {
            hex += "0123456789abcdef"[byte >> 4];
            hex += "0123456789abcdef"[byte & 15];
        }
        EXPECT_EQ(hex, md5Hex(*row.contents));
        const auto byContents = contentsOf(packages, *row.contents);
        ASSERT_TRUE(byContents);
        EXPECT_EQ(byContents->recordedDigest, file->recordedDigest);
    }
    // The second record of a path listed twice still names its contents.
    const auto second = contentsOf(packages, "two\n");
    ASSERT_TRUE(second);
    EXPECT_EQ(packagedIdentifier(*second), "aaa-edges:/usr/bin2/twice");
    EXPECT_NE(second->recordedDigest, packages.recordedAt("/usr/bin2/twice")->recordedDigest);
}

TEST_F(DpkgFixture, OriginsGiveTeamsAndOnlyTheSystemsOwnRequiredPackagesArePlatform) {
    auto packages = source();
    const struct {
        const char* path;
        const char* origin;
        bool platform;
    } rows[] = {
        {"/usr/bin/fetch", "Debian", true},
        {"/usr/lib/libfast.so.4", "Debian", false},  // optional; the first index in name order carries it
        {"/bin/homemade", "Debian", true},      // the archive has moved on to 0.2: still its package
        {"/usr/bin/homemade", "Debian", true},  // the same file through the merged /usr
        {"/usr/bin/solo", "local", false},      // required, but in no archive at all
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const auto file = packages.recordedAt(row.path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->origin, row.origin);
        EXPECT_EQ(file->platformBinary, row.platform);
    }
    const std::regex teamForm("^[A-Z0-9]{10}$");
    for (const char* origin : {"Debian", "local", "Example Vendor"}) {
        EXPECT_TRUE(std::regex_match(packagedTeamIdentifier(origin), teamForm)) << origin;
        EXPECT_EQ(packagedTeamIdentifier(origin), packagedTeamIdentifier(origin));
    }
    EXPECT_NE(packagedTeamIdentifier("Debian"), packagedTeamIdentifier("local"));
    EXPECT_NE(packagedTeamIdentifier("Debian"), packagedTeamIdentifier("Example Vendor"));
}

TEST_F(DpkgFixture, AnInstallIsPickedUpOnceTheStatusChanges) {
    auto packages = source();
    EXPECT_EQ(packages.recordedAt("/usr/bin/extra"), std::nullopt);
    EXPECT_EQ(packages.loads(), 1u);
    write(database / "status.new", statusText(true));
    fs::rename(database / "status.new", database / "status");  // as dpkg writes it
    now += 500ms;  // looked at no more than once a second
    EXPECT_EQ(packages.recordedAt("/usr/bin/extra"), std::nullopt);
    now += 600ms;
    // Read again on the side; the look-up that noticed answers from the
    // last reading.
    EXPECT_EQ(packages.recordedAt("/usr/bin/extra"), std::nullopt);
    packages.settle();
    EXPECT_TRUE(packages.recordedAt("/usr/bin/extra"));
    now += 2s;  // unchanged since: not read again
    EXPECT_TRUE(packages.recordedAt("/usr/bin/extra"));
    packages.settle();
    EXPECT_EQ(packages.loads(), 2u);
}

// A daemon starts the first reading on the side; once it is done the
// database answers, read once.
TEST_F(DpkgFixture, AReadingStartedOnTheSideIsTheOneUsed) {
    auto packages = source();
    packages.startReading();
    packages.startReading();  // one reading, however often asked
    packages.settle();
    EXPECT_TRUE(packages.recordedAt("/usr/bin/fetch"));
    EXPECT_EQ(packages.loads(), 1u);
}

TEST_F(DpkgFixture, ADatabaseOthersCanWriteIsNotUsed) {
    for (const fs::path& path : {database / "status", database / "info" / "tools.md5sums", database / "info"}) {
        SCOPED_TRACE(path.string());
        const auto before = fs::status(path).permissions();
        fs::permissions(path, fs::perms::others_write, fs::perm_options::add);
        auto packages = source();
        std::vector<std::string> told;
        packages.reportProblemsTo([&](const std::string& problem) { told.push_back(problem); });
        const auto problem = packages.problem();
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find("writable by others"), std::string::npos) << *problem;
        // Told once, with the path, however often it is looked at again.
        now += std::chrono::seconds(2);
        write(database / "status", statusText(true));  // read again, refused again
        packages.recordedAt("/usr/bin/fetch");
        packages.settle();
        packages.recordedAt("/usr/bin/fetch");
        ASSERT_EQ(told.size(), 1u);
        EXPECT_NE(told[0].find(path.string()), std::string::npos) << told[0];
        write(database / "status", statusText());
        EXPECT_EQ(packages.recordedAt("/usr/bin/fetch"), std::nullopt);
        EXPECT_EQ(contentsOf(packages, fetch), std::nullopt);
        fs::permissions(path, before);
    }
    // Lists others can write are not believed: every origin is local.
    fs::permissions(lists, fs::perms::others_write, fs::perm_options::add);
    auto packages = source();
    EXPECT_EQ(packages.recordedAt("/usr/bin/fetch")->origin, "local");
}

// This machine's own database, where there is one: a program of an
// installed package is known by its path and by its contents alike.
TEST(DpkgOnThisMachine, AnInstalledProgramIsKnownByPathAndContents) {
    DpkgPackageSource packages;
    if (packages.problem() || packages.recordedFiles() == 0) GTEST_SKIP() << "no usable package database here";
    const char* program = "/usr/bin/dpkg";
    const auto byPath = packages.recordedAt(program);
    ASSERT_TRUE(byPath);
    std::ifstream file(program, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const Bytes contents = bytesOf(bytes);
    EXPECT_EQ(packages.matching(MemoryByteSource(contents)).file, byPath);
    EXPECT_EQ(packagedIdentifier(*byPath), "dpkg:/usr/bin/dpkg");
}

}  // namespace
}  // namespace lodestar
