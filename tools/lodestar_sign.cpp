// lodestar-sign: signs executables with an appended signature, verifies
// them (optionally against a requirement) and shows what a signature says.
// Exit status: 0 success, 1 the operation or check failed, 2 usage error.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/code_signing/code_signature.h"
#include "platform/code_signing/package_source.h"
#include "platform/code_signing/code_signing.h"
#include "platform/code_signing/requirement.h"
#include "platform/code_signing/signature_format.h"

namespace lodestar {
namespace {

constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

constexpr const char* toolHelp =
    "usage: lodestar-sign <command> [options] FILE\n"
    "\n"
    "commands:\n"
    "  sign     sign an executable (replaces an existing signature)\n"
    "  verify   check a signature, optionally against a requirement\n"
    "  display  show identifier, team, cdhash and signer\n"
    "\n"
    "Run 'lodestar-sign <command> --help' for the options of a command.\n"
    "Trust anchors for requirements come from LODESTAR_TRUST_ANCHORS (a PEM file\n"
    "or a directory of *.pem files), by default /etc/lodestar/anchors.\n";

constexpr const char* signHelp =
    "usage: lodestar-sign sign --identifier ID --key KEY.pem --cert LEAF.pem [--chain INTERMEDIATES.pem] FILE\n"
    "       lodestar-sign sign --identifier ID --adhoc FILE\n"
    "\n"
    "Appends a signature to FILE, replacing any signature it already has. The\n"
    "team identifier is the leaf certificate's subject OU (none when it has no\n"
    "OU). An ad-hoc signature has no certificate and no team.\n";

constexpr const char* verifyHelp =
    "usage: lodestar-sign verify [--requirement TEXT] FILE\n"
    "\n"
    "Exits 0 when FILE's signature is valid and, with --requirement, satisfies\n"
    "it; otherwise prints why and exits 1. Requirement forms:\n"
    "  anchor apple generic and identifier \"ID\" and certificate leaf[subject.OU] = \"TEAM\"\n"
    "  anchor apple and identifier \"ID\"\n";

constexpr const char* displayHelp =
    "usage: lodestar-sign display FILE\n"
    "\n"
    "Prints the executable, identifier, signature kind, team identifier, cdhash\n"
    "and the signer's subject. Exits 1 when FILE is unsigned or unreadable.\n";

// Prints the help of the command in hand after the message, to stderr, and returns the exit status
// so that a caller can report and leave in one return statement. Help that was asked for goes to
// stdout instead, with exitSuccess.
int usageError(const std::string& message, const char* help) {
    std::cerr << "lodestar-sign: " << message << "\n\n" << help;
    return exitUsage;
}

// The counterpart of usageError for a command line that parsed but whose work failed. It leaves
// the help text out, since the cause lies in the file, key or requirement rather than in the
// syntax.
int failure(const std::string& message) {
    std::cerr << "lodestar-sign: " << message << "\n";
    return exitFailure;
}

// Turns a status into the reason that verify and display print after the file name. A status
// without its own case still shows its number, so it can be looked up.
std::string describeStatus(OSStatus status) {
    switch (status) {
        case errSecSuccess: return "valid";
        case errSecCSUnsigned: return "code object is not signed at all";
        case errSecCSSignatureFailed: return "the signature is invalid (content or signature does not verify)";
        case errSecCSReqFailed: return "the signature is valid but does not satisfy the requirement";
        case errSecCSReqInvalid: return "the requirement text does not compile";
        case errSecCSNoSuchCode: return "no such file";
        case errSecCSBadObjectFormat: return "the signature is malformed";
        case errSecCSInternalError: return "internal error (unreadable file or trust anchors)";
        default: return "error " + std::to_string(status);
    }
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // The cast must come before the shift. Where char is signed, the byte 0xAB is -85, and
        // shifting that gives -6, an index before the table. As unsigned it gives 10 and 11, so
        // "ab".
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

// A file read through a stream; the tool reads its input once, serially.
class StreamByteSource final : public ByteSource {
public:
    // Borrows the stream, which must stay open and outlive this object. The size is taken once
    // here and bounds each later read.
    StreamByteSource(std::ifstream& stream, std::uint64_t size) : stream_(stream), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        // Compares with the space left instead of adding offset and length, which could wrap. With
        // size 100, offset 90 and 20 bytes wanted, 20 exceeds the 10 left and the read is refused.
        // The first test keeps the subtraction from going below zero.
        if (offset > size_ || out.size() > size_ - offset) return false;
        // A read that came up short leaves the stream's fail bit set, and seekg does nothing while
        // it is set. Clearing first keeps one failed read from spoiling the next.
        stream_.clear();
        stream_.seekg(static_cast<std::streamoff>(offset));
        stream_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
        // A short read counts as failure, for example when the file shrank after its size was
        // taken, so callers never work on a partly filled buffer.
        return static_cast<std::size_t>(stream_.gcount()) == out.size();
    }

private:
    std::ifstream& stream_;
    std::uint64_t size_;
};

// Parses "--name value" options and one positional FILE.
struct Arguments {
    // Keys keep their leading dashes, as in "--key", so lookups must spell them the same way.
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> flags;
    std::vector<std::string> positional;
    bool help = false;

    // Tells an option that was not given (nullopt) from one given with an empty value. Returning
    // the first match is enough because parseArguments refuses a second one.
    std::optional<std::string> option(const std::string& name) const {
        for (const auto& [key, value] : options) {
            if (key == name) return value;
        }
        return std::nullopt;
    }
    bool flag(const std::string& name) const {
        for (const auto& value : flags) {
            if (value == name) return true;
        }
        return false;
    }
};

// Expects argv without the program name and command. On nullopt the reason is in *error, which
// must not be null. How many positional arguments are allowed, and which options go together, is
// left to each command.
std::optional<Arguments> parseArguments(int argc, char** argv, const std::vector<std::string>& valueOptions,
                                        const std::vector<std::string>& flagOptions, std::string* error) {
    Arguments arguments;
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            // Parsing goes on after this, so a later mistake still wins: "--help --bogus" is a
            // usage error, not a help request.
            arguments.help = true;
        } else if (std::find(valueOptions.begin(), valueOptions.end(), argument) != valueOptions.end()) {
            // The next word is the value whatever it looks like: "--identifier --adhoc" makes
            // "--adhoc" the identifier and does not set the flag.
            if (i + 1 >= argc) {
                *error = argument + " needs a value";
                return std::nullopt;
            }
            if (arguments.option(argument)) {
                *error = argument + " given twice";
                return std::nullopt;
            }
            // The extra increment steps over the value, so the loop does not take it for a
            // positional argument.
            arguments.options.emplace_back(argument, argv[++i]);
        } else if (std::find(flagOptions.begin(), flagOptions.end(), argument) != flagOptions.end()) {
            // Repeating a flag is harmless, unlike repeating an option, because flag() only asks
            // whether it is there.
            arguments.flags.push_back(argument);
        } else if (argument.starts_with("-") && argument != "-") {
            *error = "unknown option " + argument;
            return std::nullopt;
        } else {
            // A lone "-" lands here and is treated as a file name, not as standard input. A file
            // whose name starts with a dash can be given as "./-name".
            arguments.positional.push_back(argument);
        }
    }
    return arguments;
}

// Checks the command line, loads the identity, then hashes the content and builds the signature,
// all before anything is written. The signed copy is made last and takes the file's place only
// once it is complete.
int sign(int argc, char** argv) {
    std::string error;
    auto arguments = parseArguments(argc, argv, {"--identifier", "--key", "--cert", "--chain"}, {"--adhoc"}, &error);
    if (!arguments) return usageError(error, signHelp);
    // Tested before the required arguments, so that asking for help works without a FILE.
    if (arguments->help) {
        std::cout << signHelp;
        return exitSuccess;
    }
    if (arguments->positional.size() != 1) return usageError("exactly one FILE is needed", signHelp);
    const auto identifier = arguments->option("--identifier");
    if (!identifier || identifier->empty()) return usageError("--identifier is required", signHelp);
    const bool adHoc = arguments->flag("--adhoc");
    const auto key = arguments->option("--key");
    const auto cert = arguments->option("--cert");
    const auto chain = arguments->option("--chain");
    if (adHoc && (key || cert || chain)) return usageError("--adhoc takes no --key, --cert or --chain", signHelp);
    if (!adHoc && (!key || !cert)) return usageError("--key and --cert are required (or --adhoc)", signHelp);

    // Stays empty for an ad-hoc signature, which makeSignatureBlob is told by a null identity
    // below.
    std::optional<SigningIdentity> identity;
    if (!adHoc) {
        identity = loadSigningIdentity(*key, *cert, chain.value_or(""), &error);
        if (!identity) return failure(error);
    }

    const std::filesystem::path file = arguments->positional.front();
    std::error_code fsError;
    if (!std::filesystem::is_regular_file(file, fsError)) return failure(file.string() + ": not a regular file");
    const auto size = std::filesystem::file_size(file, fsError);
    if (fsError) return failure(file.string() + ": " + fsError.message());
    std::ifstream input(file, std::ios::binary);
    if (!input) return failure(file.string() + ": cannot open");
    // Reads through input, which stays open until the function returns, because the copy loop
    // below reads the old content again.
    const StreamByteSource source(input, size);

    const LocatedSignature existing = locateSignature(source);
    if (existing.status == LocatedSignature::Status::malformed) {
        return failure(file.string() + ": has a malformed signature; refusing to guess where its content ends");
    }
    if (existing.status == LocatedSignature::Status::readError) return failure(file.string() + ": read error");
    // Only the bytes before an existing signature are hashed, and only those are copied below. A
    // 1200-byte file whose content ends at 1000 keeps its first 1000 bytes and gets a new trailer,
    // so signing again does not stack signatures.
    const auto digest = hashContent(source, existing.contentLength);
    if (!digest) return failure(file.string() + ": read error");
    const auto blob = makeSignatureBlob(*digest, existing.contentLength, *identifier, identity ? &*identity : nullptr, &error);
    if (!blob) return failure(error);

    // Written beside the file and renamed over it, so a running copy of the
    // executable is never modified in place and a failure leaves it intact.
    const std::filesystem::path temporary = file.string() + ".lodestar-sign.tmp";
    {
        // Truncating discards what an interrupted earlier run may have left under this name. The
        // enclosing block closes the stream before the file is renamed.
        std::ofstream output(temporary, std::ios::binary | std::ios::trunc);
        if (!output) return failure(temporary.string() + ": cannot create");
        std::vector<std::uint8_t> chunk(64 * 1024);
        for (std::uint64_t offset = 0; offset < existing.contentLength;) {
            // The minimum is taken in 64 bits and only then narrowed, so a large remainder is not
            // cut off where size_t is smaller. Content of 150000 bytes goes in pieces of 65536,
            // 65536 and 18928.
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), existing.contentLength - offset));
            if (!source.readAt(offset, std::span(chunk.data(), count))) {
                std::filesystem::remove(temporary, fsError);
                return failure(file.string() + ": read error");
            }
            output.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(count));
            offset += count;
        }
        const Bytes trailer = makeSignatureTrailer(*blob);
        output.write(reinterpret_cast<const char*>(trailer.data()), static_cast<std::streamsize>(trailer.size()));
        // Pushes buffered bytes out so that a full disk shows up in the test below; an error met
        // only in the destructor would go unnoticed. Stream errors stick, so this one test also
        // covers the writes in the loop.
        output.flush();
        if (!output) {
            std::filesystem::remove(temporary, fsError);
            return failure(temporary.string() + ": write error");
        }
    }
    // A newly created file does not inherit the old one's mode, so without this step the
    // executable could lose its execute bit. It comes before the rename so that the file never
    // appears under its real name with the wrong mode. Each step runs only if the one before it
    // succeeded.
    const auto permissions = std::filesystem::status(file, fsError).permissions();
    if (!fsError) std::filesystem::permissions(temporary, permissions, fsError);
    if (!fsError) std::filesystem::rename(temporary, file, fsError);
    if (fsError) {
        // A separate error code keeps the cleanup from overwriting fsError, which the message
        // below still reports.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return failure(file.string() + ": " + fsError.message());
    }
    std::cout << file.string() << ": signed " << (adHoc ? "ad hoc" : "with " + subjectText(identity->leaf.get()))
              << " as " << *identifier << "\n";
    return exitSuccess;
}

// Compiles the requirement before touching the file, so a bad requirement is reported even when
// the file is bad too. That counts as a failed operation (1), not a usage error (2).
int verify(int argc, char** argv) {
    std::string error;
    auto arguments = parseArguments(argc, argv, {"--requirement"}, {}, &error);
    if (!arguments) return usageError(error, verifyHelp);
    if (arguments->help) {
        std::cout << verifyHelp;
        return exitSuccess;
    }
    if (arguments->positional.size() != 1) return usageError("exactly one FILE is needed", verifyHelp);
    const std::string& file = arguments->positional.front();

    // Left empty when no requirement is given; the success message tests it to say which check was
    // made.
    SecRequirementRef requirement;
    if (const auto text = arguments->option("--requirement")) {
        if (SecRequirementCreateWithString(*text, kSecCSDefaultFlags, &requirement) != errSecSuccess) {
            return failure("the requirement does not compile: " + *text);
        }
    }
    // Appended signatures only: this tool makes and reads those, and an
    // installed package's file is not signed by anyone here.
    auto signing = makeCodeSigning(nullptr);
    SecStaticCodeRef code;
    OSStatus status = signing->SecStaticCodeCreateWithPath(file, kSecCSDefaultFlags, &code);
    // Runs only when the code object was created, so status holds the first error of the two
    // steps.
    if (status == errSecSuccess) status = signing->SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, requirement);
    if (status != errSecSuccess) return failure(file + ": " + describeStatus(status));
    std::cout << file << ": valid" << (requirement ? " and satisfies the requirement" : "") << "\n";
    return exitSuccess;
}

// Joins two sources: the signing information gives identifier, team and cdhash, while
// examineSignature gives the kind and the signer. It does not call SecStaticCodeCheckValidity, so
// exit status 0 here is not the verdict that verify gives.
int display(int argc, char** argv) {
    std::string error;
    auto arguments = parseArguments(argc, argv, {}, {}, &error);
    if (!arguments) return usageError(error, displayHelp);
    if (arguments->help) {
        std::cout << displayHelp;
        return exitSuccess;
    }
    if (arguments->positional.size() != 1) return usageError("exactly one FILE is needed", displayHelp);
    const std::string& file = arguments->positional.front();

    // Appended signatures only: this tool makes and reads those, and an
    // installed package's file is not signed by anyone here.
    auto signing = makeCodeSigning(nullptr);
    SecStaticCodeRef code;
    SecSigningInformation information;
    OSStatus status = signing->SecStaticCodeCreateWithPath(file, kSecCSDefaultFlags, &code);
    if (status == errSecSuccess) status = signing->SecCodeCopySigningInformation(code, kSecCSSigningInformation, &information);
    if (status != errSecSuccess) return failure(file + ": " + describeStatus(status));
    // The call can succeed and still bring no identifier, which is taken to mean unsigned. The
    // output below dereferences the identifier and relies on this test.
    if (!information.identifier) return failure(file + ": " + describeStatus(errSecCSUnsigned));

    std::error_code fsError;
    const auto size = std::filesystem::file_size(file, fsError);
    std::ifstream input(file, std::ios::binary);
    if (fsError || !input) return failure(file + ": cannot open");
    const SignatureReport report = examineSignature(StreamByteSource(input, size), false);

    // Signer is "none" both for an ad-hoc signature and for a CMS one without a verified signer;
    // the Format line tells the two apart.
    std::cout << "Executable=" << information.mainExecutable << "\n"
              << "Identifier=" << *information.identifier << "\n"
              << "Format=" << (report.kind == SignatureKind::adHoc ? "ad hoc" : report.signer ? "CMS" : "CMS (does not verify)") << "\n"
              << "TeamIdentifier=" << information.teamIdentifier.value_or("not set") << "\n"
              << "CDHash=" << hex(information.cdhash.value_or("")) << "\n"
              << "Signer=" << (report.signer ? subjectText(report.signer->leaf.get()) : "none") << "\n";
    return exitSuccess;
}

int run(int argc, char** argv) {
    if (argc < 2) return usageError("a command is needed", toolHelp);
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << toolHelp;
        return exitSuccess;
    }
    // Drops the program name and the command: "lodestar-sign sign --adhoc app" arrives with argc 2
    // and "--adhoc" as argv[0].
    if (command == "sign") return sign(argc - 2, argv + 2);
    if (command == "verify") return verify(argc - 2, argv + 2);
    if (command == "display") return display(argc - 2, argv + 2);
    return usageError("unknown command " + command, toolHelp);
}

}  // namespace
}  // namespace lodestar

int main(int argc, char** argv) { return lodestar::run(argc, argv); }
