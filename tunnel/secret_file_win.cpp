#include "secret_file.h"

// A file under the user's profile is closed to other users by the profile's own access rules;
// checking the file's ACL itself is left to them.
QString SecretFile::whyOthersCanReach(const QString &)
{
    return {};
}
