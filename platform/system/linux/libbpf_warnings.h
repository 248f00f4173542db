#pragma once

#include <mutex>
#include <string>

#include <bpf/libbpf.h>

namespace lodestar {

// libbpf reports why a load failed only through its print callback, which
// is process-wide. While a capture lives, libbpf's warnings (the last few
// lines, bounded) are kept in the given string, to go into the one error
// line the caller logs; captures in several threads take turns.
class LibbpfWarningCapture {
public:
    explicit LibbpfWarningCapture(std::string& into);
    ~LibbpfWarningCapture();
    LibbpfWarningCapture(const LibbpfWarningCapture&) = delete;
    LibbpfWarningCapture& operator=(const LibbpfWarningCapture&) = delete;

private:
    std::unique_lock<std::mutex> guard_;
    libbpf_print_fn_t previous_ = nullptr;
};

// "<step>: <strerror(error)> (libbpf: <warnings>)".
std::string describeEbpfFailure(const std::string& step, int error, const std::string& warnings);

}  // namespace lodestar
