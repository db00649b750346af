#pragma once

#include <QString>

// Fills the service registry with the app's single instances, once per process.
class ServiceRegister
{
public:
    static inline const QString kBaseUrl = QStringLiteral("https://127.0.0.1:60703/");

    // Throws when called twice (the registry refuses a second registration).
    static void setup();
};
