/*
 * Files each service under the static type T it was registered with, as a plain pointer for lookup
 * beside a type-erased owner that keeps it alive. Registering and looking up compare the same
 * exact type, so a service registered as a derived class is not found through its base.
 */
#pragma once

#include "app_exception.h"

#include <memory>
#include <typeindex>
#include <typeinfo>
#include <vector>

// Process-wide registry of single instances, one per type. It owns what it holds.
class ServiceRegistry
{
public:
    static ServiceRegistry &instance();

    template<typename T>
    T &registerService(std::unique_ptr<T> service)
    {
        if (find(typeid(T)))
            throw AppException(
                QStringLiteral("Service already registered: ") + typeName(typeid(T)));
        T *raw = service.get();
        // The shared_ptr<void> keeps the deleter of the unique_ptr<T>, so T is destroyed properly
        // although its type is erased.
        m_entries.push_back(
            Entry {std::type_index(typeid(T)), raw, std::shared_ptr<void>(std::move(service))});
        return *raw;
    }

    template<typename T>
    [[nodiscard]] T &get() const
    {
        void *object = find(typeid(T));
        if (!object)
            throw AppException(QStringLiteral("Service not registered: ") + typeName(typeid(T)));
        return *static_cast<T *>(object);
    }

    template<typename T>
    [[nodiscard]] bool contains() const
    {
        return find(typeid(T)) != nullptr;
    }

    // Tests only: drop every instance, newest first.
    void clear();

private:
    struct Entry
    {
        std::type_index type;
        void *object;
        std::shared_ptr<void> owner;
    };

    [[nodiscard]] void *find(const std::type_info &type) const;
    static QString typeName(const std::type_info &type);

    std::vector<Entry> m_entries;
};
