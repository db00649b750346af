/*
 * Finds a service by scanning the entries for its exact type, and makes type names readable for
 * error texts.
 */
#include "service_registry.h"

#if defined(__GNUG__)
#include <cxxabi.h>
#endif
#include <cstdlib>

ServiceRegistry &ServiceRegistry::instance()
{
    static ServiceRegistry registry;
    return registry;
}

void ServiceRegistry::clear()
{
    // Popping from the back fixes the order of destruction, which the vector's own clear() does
    // not promise: a service goes before those registered earlier.
    while (!m_entries.empty())
        m_entries.pop_back();
}

void *ServiceRegistry::find(const std::type_info &type) const
{
    for (const Entry &e : m_entries) {
        if (e.type == std::type_index(type))
            return e.object;
    }
    return nullptr;
}

QString ServiceRegistry::typeName(const std::type_info &type)
{
#if defined(__GNUG__)
    int status = 0;
    char *name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && name) {
        QString result = QString::fromLatin1(name);
        std::free(name);
        return result;
    }
#endif
    return QString::fromLatin1(type.name());
}
