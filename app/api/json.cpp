/*
 * A new object gets its own empty list, and equality compares entries in order, not pointers.
 */
#include "api/json.h"

JsonObject::JsonObject()
    : m_entries(std::make_shared<QList<Entry>>())
{ }
bool operator==(const JsonObject &a, const JsonObject &b)
{
    return *a.m_entries == *b.m_entries;
}
