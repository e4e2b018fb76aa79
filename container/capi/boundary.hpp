// What every export of libveskc does around its work: a C++ exception
// becomes a status and a message, and never reaches the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "vesk_container.hpp"
#include "veskc.h"

namespace veskc {

namespace vc = vesk::container;

// A failure of the C layer's own, with its status.
class Failure : public std::runtime_error {
  public:
    Failure(veskc_status status, const std::string& what)
        : std::runtime_error(what), status_(status) {}
    veskc_status status() const noexcept { return status_; }

  private:
    veskc_status status_;
};

[[noreturn]] inline void invalid(const std::string& what) {
    throw Failure(VESKC_INVALID_ARGUMENT, what);
}

inline veskc_status status_of(vc::ErrorKind kind) noexcept {
    switch (kind) {
        case vc::ErrorKind::invalid_argument:
            return VESKC_INVALID_ARGUMENT;
        case vc::ErrorKind::io:
            return VESKC_IO;
        case vc::ErrorKind::not_container:
            return VESKC_NOT_CONTAINER;
        case vc::ErrorKind::unsupported:
            return VESKC_UNSUPPORTED;
        case vc::ErrorKind::truncated:
            return VESKC_TRUNCATED;
        case vc::ErrorKind::corrupt:
            return VESKC_CORRUPT;
        case vc::ErrorKind::limit:
            return VESKC_LIMIT;
    }
    return VESKC_INTERNAL;
}

// Fills `err` (which may be null); never allocates, so it cannot fail.
inline veskc_status set_error(veskc_error* err, veskc_status status, const char* message) noexcept {
    if (err != nullptr) {
        err->status = status;
        std::size_t n = std::strlen(message);
        if (n >= sizeof err->message) n = sizeof err->message - 1;
        std::memcpy(err->message, message, n);
        err->message[n] = '\0';
    }
    return status;
}

// The status and message of the exception being handled.
inline veskc_status current_failure(veskc_error* err) noexcept {
    try {
        throw;
    } catch (const vc::Error& e) {
        return set_error(err, status_of(e.kind()), e.what());
    } catch (const Failure& e) {
        return set_error(err, e.status(), e.what());
    } catch (const std::bad_alloc&) {
        return set_error(err, VESKC_NO_MEMORY, "out of memory");
    } catch (const std::system_error& e) {
        // Threads that cannot be started are a resource running out.
        const bool resource = e.code() == std::errc::resource_unavailable_try_again;
        return set_error(err, resource ? VESKC_NO_MEMORY : VESKC_INTERNAL, e.what());
    } catch (const std::exception& e) {
        return set_error(err, VESKC_INTERNAL, e.what());
    } catch (...) {
        return set_error(err, VESKC_INTERNAL, "unknown exception");
    }
}

// Runs `work`, turning whatever it throws into a status in `err`.
template <class Work>
veskc_status guarded(veskc_error* err, Work&& work) noexcept {
    try {
        work();
        return VESKC_OK;
    } catch (...) {
        return current_failure(err);
    }
}

// The host's options over the C++ defaults; throws invalid_argument
// (validate's message) for what the container refuses.
vc::PackOptions pack_options(const veskc_pack_options* options);
vc::UnpackOptions unpack_options(const veskc_unpack_options* options);

// A host's (pointer, size) as bytes: null is an empty span when size is 0.
inline std::span<const std::uint8_t> bytes_of(const void* data, std::size_t size,
                                              const char* name) {
    if (data == nullptr && size != 0) invalid(std::string(name) + " is NULL");
    return {static_cast<const std::uint8_t*>(data), data == nullptr ? 0 : size};
}

}  // namespace veskc
