/*
 * Gives screen readers a replacement interface for password-style text fields. Once installed, the
 * factory is asked by Qt for an interface when an object needs one, and answers only for text
 * fields carrying the two marker properties. The interface checks on each call whether the field
 * is obscured: if so it answers from the accessible name and the displayed text, otherwise it
 * leaves the answer to Qt's own class.
 */
#include "password_field_accessible.h"

#include <QAccessible>
#include <QQuickItem>
#include <QtQuick/private/qaccessiblequickitem_p.h>

namespace {

// An obscured UnderlineTextField: a text field with our accessibleName property.
bool isOurTextField(QObject *object)
{
    // Tests whether the properties exist, not their values, so a field that currently shows its
    // text matches too. That is why FieldInterface looks at the state on each call; toggling the
    // field needs no new interface.
    return object && object->inherits("QQuickTextField")
        && object->property("accessibleName").isValid() && object->property("obscured").isValid();
}

// While obscured: the name set for the field, and as its text the bullets it shows, never
// what was typed (Qt 6.4 would hand that out as the value and through the text interface).
class FieldInterface : public QAccessibleQuickItem
{
public:
    using QAccessibleQuickItem::QAccessibleQuickItem;

    QString text(QAccessible::Text t) const override
    {
        if (!obscured())
            return QAccessibleQuickItem::text(t);
        if (t == QAccessible::Name)
            return object()->property("accessibleName").toString();
        if (t == QAccessible::Value)
            return shown();
        // Other kinds of text, such as the description, still come from Qt's class.
        return QAccessibleQuickItem::text(t);
    }

    QString text(int startOffset, int endOffset) const override
    {
        if (!obscured())
            return QAccessibleQuickItem::text(startOffset, endOffset);
        // mid() takes a length, not an end: offsets 2 and 5 return three characters, starting at
        // the third.
        return shown().mid(startOffset, endOffset - startOffset);
    }

    // The default implementations below work on text(int, int) above.
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int *startOffset,
        int *endOffset) const override
    {
        if (!obscured())
            return QAccessibleQuickItem::textBeforeOffset(offset, type, startOffset, endOffset);
        // Names the base interface explicitly to bypass QAccessibleQuickItem's override, which
        // would work on the real text. The two methods below do the same.
        return QAccessibleTextInterface::textBeforeOffset(offset, type, startOffset, endOffset);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int *startOffset,
        int *endOffset) const override
    {
        if (!obscured())
            return QAccessibleQuickItem::textAfterOffset(offset, type, startOffset, endOffset);
        return QAccessibleTextInterface::textAfterOffset(offset, type, startOffset, endOffset);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int *startOffset,
        int *endOffset) const override
    {
        if (!obscured())
            return QAccessibleQuickItem::textAtOffset(offset, type, startOffset, endOffset);
        return QAccessibleTextInterface::textAtOffset(offset, type, startOffset, endOffset);
    }

private:
    [[nodiscard]] bool obscured() const { return object() && state().passwordEdit; }
    // Relies on the control's displayText, which holds the masked characters while the echo mode
    // hides the input.
    [[nodiscard]] QString shown() const { return object()->property("displayText").toString(); }
};

QAccessibleInterface *factory(const QString &, QObject *object)
{
    // Null tells Qt to go on with its other factories, so other controls keep their usual
    // interface. The cast below depends on this check, as a QQuickTextField is a QQuickItem.
    if (!isOurTextField(object))
        return nullptr;
    return new FieldInterface(static_cast<QQuickItem *>(object));
}

} // namespace

void PasswordFieldAccessible::install()
{
    // The static's initialiser runs once, so repeated calls to install() register the factory a
    // single time.
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    Q_UNUSED(installed);
}
