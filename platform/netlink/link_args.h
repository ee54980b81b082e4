// A call's arguments and its answer's outputs, written and read field by field against
// the call's row in link_calls.h: put_args/take_args and put_outputs/take_outputs
// refuse to compile when the C++ types given differ from the row's fields, so that the
// image's stubs and the bridge's dispatch cannot drift from the table (or from each
// other). Portable firmware code: no heap, no exceptions.
#ifndef DOORBELL_LINK_ARGS_H
#define DOORBELL_LINK_ARGS_H

#include <stddef.h>
#include <stdint.h>

#include "link_calls.h"
#include "link_frame.h"

namespace netlink {

// A pointer and its length. Written: null p is a null blob. Read: p points into the
// payload (null for a null blob), isNull says which.
struct Blob {
    const uint8_t *p = nullptr;
    size_t len = 0;
    bool isNull = true;

    Blob() = default;
    Blob(const void *data, size_t n) : p(static_cast<const uint8_t *>(data)), len(n), isNull(data == nullptr) {}
};

// The security of a join ("sec"): absent, or its type and key.
struct Security {
    bool present = false;
    uint8_t type = 0;
    Blob key;
    uint8_t keyLen = 0;
};

// The field name of each C++ type (a signed integer travels as its unsigned twin).
template <class T>
struct Field;
template <>
struct Field<uint8_t> {
    static constexpr const char *name = "u8";
};
template <>
struct Field<uint16_t> {
    static constexpr const char *name = "u16";
};
template <>
struct Field<int16_t> {
    static constexpr const char *name = "u16";
};
template <>
struct Field<uint32_t> {
    static constexpr const char *name = "u32";
};
template <>
struct Field<Blob> {
    static constexpr const char *name = "blob";
};
template <>
struct Field<Security> {
    static constexpr const char *name = "sec";
};

// True when the space-separated fields of shape are names[0..n), in order.
constexpr bool shape_is(const char *shape, const char *const *names, size_t n) {
    size_t i = 0;
    while (*shape != '\0') {
        while (*shape == ' ') ++shape;
        if (*shape == '\0') break;
        if (i == n) return false;
        const char *want = names[i++];
        while (*want != '\0' && *shape == *want) {
            ++shape;
            ++want;
        }
        if (*want != '\0' || (*shape != ' ' && *shape != '\0')) return false;
    }
    return i == n;
}

template <class... T>
constexpr bool fields_are(const char *shape) {
    constexpr const char *names[] = {Field<T>::name..., nullptr};
    return shape_is(shape, names, sizeof...(T));
}

inline void put(Writer &w, uint8_t v) { w.u8(v); }
inline void put(Writer &w, uint16_t v) { w.u16(v); }
inline void put(Writer &w, int16_t v) { w.u16(static_cast<uint16_t>(v)); }
inline void put(Writer &w, uint32_t v) { w.u32(v); }
inline void put(Writer &w, const Blob &b) { w.blob(b.p, b.len); }
inline void put(Writer &w, const Security &s) {
    w.u8(s.present ? 1 : 0);
    if (s.present) w.u8(s.type).blob(s.key.p, s.key.len).u8(s.keyLen);
}

inline void get(Reader &r, uint8_t &v) { v = r.u8(); }
inline void get(Reader &r, uint16_t &v) { v = r.u16(); }
inline void get(Reader &r, int16_t &v) { v = static_cast<int16_t>(r.u16()); }
inline void get(Reader &r, uint32_t &v) { v = r.u32(); }
inline void get(Reader &r, Blob &b) { b.p = r.blob(&b.len, &b.isNull); }
inline void get(Reader &r, Security &s) {
    s = Security{};
    s.present = r.u8() != 0;
    if (s.present) {
        s.type = r.u8();
        get(r, s.key);
        s.keyLen = r.u8();
    }
}

// The call's number, then its arguments.
template <Op op, class... T>
void put_args(Writer &w, const T &...v) {
    static_assert(fields_are<T...>(call_info(op).args), "the arguments differ from the call's row in link_calls.h");
    w.u8(static_cast<uint8_t>(op));
    (put(w, v), ...);
}

// The arguments after the call's number; true when they parse to the payload's end.
template <Op op, class... T>
bool take_args(Reader &r, T &...v) {
    static_assert(fields_are<T...>(call_info(op).args), "the arguments differ from the call's row in link_calls.h");
    (get(r, v), ...);
    return r.at_end();
}

// The outputs after the answer's result.
template <Op op, class... T>
void put_outputs(Writer &w, const T &...v) {
    static_assert(fields_are<T...>(call_info(op).outputs), "the outputs differ from the call's row in link_calls.h");
    (put(w, v), ...);
}

// The outputs after the answer's result; true when they parse to the payload's end.
template <Op op, class... T>
bool take_outputs(Reader &r, T &...v) {
    static_assert(fields_are<T...>(call_info(op).outputs), "the outputs differ from the call's row in link_calls.h");
    (get(r, v), ...);
    return r.at_end();
}

}  // namespace netlink

#endif
