/*
 * Turns failures into text, both for callers of what() and for exceptions held as pointers.
 */
#include "app_exception.h"

const char *Failure::what() const noexcept
{
    try {
        // Kept in the member so that the returned pointer outlives this call.
        m_what = toString().toUtf8();
        return m_what.constData();
    } catch (...) {
        return "failure";
    }
}

QString failureText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Failure &f) {
        return f.toString();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}
