#include "common/constant_time.h"

#include <algorithm>

namespace ConstantTime {

bool equals(QByteArrayView a, QByteArrayView b)
{
    // The length takes part in the same pass, so no early exit depends on the content.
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
