#pragma once

// The roots of the opaque code handles. Each backend derives its own
// objects from these, so handles of different backends can share a process
// (and a test binary) without clashing definitions.

namespace lodestar {

class SecCode {
public:
    virtual ~SecCode() = default;

protected:
    SecCode() = default;
};

class SecStaticCode {
public:
    virtual ~SecStaticCode() = default;

protected:
    SecStaticCode() = default;
};

}  // namespace lodestar
