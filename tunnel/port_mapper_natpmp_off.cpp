#include "port_mapper.h"

// A build without libnatpmp: UPnP IGD only.
namespace PortMappers {

std::unique_ptr<PortMapper> findNatPmp(std::chrono::milliseconds, QString *problem)
{
    *problem = QStringLiteral("NAT-PMP is not in this build");
    return nullptr;
}

} // namespace PortMappers
