#pragma once

#include <QString>
#include <exception>

// Base of every failure the app raises on its own async paths; screens show toString().
class Failure : public std::exception
{
public:
    [[nodiscard]] virtual QString toString() const = 0;
    const char *what() const noexcept override;

private:
    mutable QByteArray m_what;
};

// The application's own failure; its text form is "Exception: " + message.
class AppException : public Failure
{
public:
    explicit AppException(QString message)
        : m_message(std::move(message))
    { }
    [[nodiscard]] const QString &message() const { return m_message; }
    [[nodiscard]] QString toString() const override
    {
        return QStringLiteral("Exception: ") + m_message;
    }

private:
    QString m_message;
};

// The text form of whatever was thrown: Failure::toString, else what(), else a fixed text.
[[nodiscard]] QString failureText(std::exception_ptr error);
