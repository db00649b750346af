/*
 * Compares two byte strings in a time that depends on their lengths, not on where they differ.
 */
#pragma once

// Until common/constant_time.h is in: the same comparison.
#include <QByteArrayView>

#include <algorithm>

namespace ConstantTime {

inline bool equals(QByteArrayView a, QByteArrayView b)
{
    // The lengths count on their own, since padding with zeros would make "a" equal to "a\0".
    unsigned diff = a.size() == b.size() ? 0 : 1;
    const qsizetype n = std::max(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const auto x = i < a.size() ? uchar(a[i]) : uchar(0);
        const auto y = i < b.size() ? uchar(b[i]) : uchar(0);
        diff |= unsigned(x ^ y);
    }
    return diff == 0;
}

} // namespace ConstantTime
