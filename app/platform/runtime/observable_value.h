#pragma once

#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

// What QML sees of an observable value: its current value and one change signal.
class ObservableBase : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(ObservableValue)
    QML_UNCREATABLE("Observable values belong to view models")
    Q_PROPERTY(QVariant value READ variantValue NOTIFY changed)

public:
    using QObject::QObject;
    [[nodiscard]] virtual QVariant variantValue() const = 0;

signals:
    void changed();
};

// Values that are never equal to a newly stored one: a fresh map always notifies.
template<typename T>
struct ObservableAlwaysNotifies : std::false_type
{
};

// Holds a value; storing notifies only when the value differs (maps: on every store).
template<typename T>
class ObservableValue : public ObservableBase
{
public:
    explicit ObservableValue(T initial, QObject *parent = nullptr)
        : ObservableBase(parent)
        , m_value(std::move(initial))
    { }

    [[nodiscard]] const T &get() const { return m_value; }

    void set(T value)
    {
        if constexpr (!ObservableAlwaysNotifies<T>::value) {
            if (value == m_value)
                return;
        }
        m_value = std::move(value);
        emit changed();
    }

    [[nodiscard]] QVariant variantValue() const override { return QVariant::fromValue(m_value); }

private:
    T m_value;
};
