#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace orvessa::shell {

/// Holds one reference to a GObject and says at construction how it got it.
template <class T> class GObjectPtr {
public:
    struct Adopt {};   // take over a reference the caller owns (a constructor's full reference)
    struct Ref {};     // add a reference to an object owned elsewhere
    struct RefSink {}; // claim a floating reference (widgets), or add one

    GObjectPtr() = default;
    GObjectPtr(T* object, Adopt) : m_object(object) {}
    GObjectPtr(T* object, Ref) : m_object(object) {
        if (m_object) g_object_ref(m_object);
    }
    GObjectPtr(T* object, RefSink) : m_object(object) {
        if (m_object) g_object_ref_sink(m_object);
    }
    GObjectPtr(const GObjectPtr& other) : GObjectPtr(other.m_object, Ref{}) {}
    GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~GObjectPtr() { reset(); }

    void reset() noexcept {
        if (auto* object = std::exchange(m_object, nullptr)) g_object_unref(object);
    }
    T* get() const noexcept { return m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

template <class T> GObjectPtr<T> adoptGObject(T* object) {
    return GObjectPtr<T>(object, typename GObjectPtr<T>::Adopt{});
}
template <class T> GObjectPtr<T> refGObject(T* object) {
    return GObjectPtr<T>(object, typename GObjectPtr<T>::Ref{});
}
template <class T> GObjectPtr<T> refSinkGObject(T* object) {
    return GObjectPtr<T>(object, typename GObjectPtr<T>::RefSink{});
}

struct GFreeDeleter {
    void operator()(void* p) const noexcept { g_free(p); }
};
/// A string the caller must g_free.
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
/// A GError the caller owns; pass outPtr(error) where a function takes GError**.
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

/// Lets a function that fills a GError** write into a GErrorPtr.
class GErrorOut {
public:
    explicit GErrorOut(GErrorPtr& owner) : m_owner(owner) {}
    ~GErrorOut() { m_owner.reset(m_raw); }
    GErrorOut(const GErrorOut&) = delete;
    GErrorOut& operator=(const GErrorOut&) = delete;
    operator GError**() noexcept { return &m_raw; }

private:
    GErrorPtr& m_owner;
    GError* m_raw = nullptr;
};
inline GErrorOut outPtr(GErrorPtr& owner) {
    return GErrorOut(owner);
}

} // namespace orvessa::shell
