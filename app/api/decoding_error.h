#pragma once

#include "platform/runtime/app_exception.h"

// A reply that arrived and was accepted but does not fit its record.
class DecodingError : public Failure
{
public:
    explicit DecodingError(QString text)
        : m_text(std::move(text))
    { }
    [[nodiscard]] const QString &text() const { return m_text; }
    [[nodiscard]] QString toString() const override { return m_text; }

private:
    QString m_text;
};
