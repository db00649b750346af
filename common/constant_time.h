#pragma once

#include <QByteArrayView>

namespace ConstantTime {

// True when both hold the same bytes. The time taken depends on the lengths only, never on
// where the contents differ; texts of different length are unequal.
[[nodiscard]] bool equals(QByteArrayView a, QByteArrayView b);

} // namespace ConstantTime
