#pragma once

// Every tunnel holds two sockets on each side, so a thousand tunnels need more descriptors
// than the usual soft limit of 1024. The hard limit is the system's word; the soft one is ours.
namespace DescriptorLimit {

// Raises this process's soft limit on open descriptors to its hard limit, where the system
// has such limits; returns the soft limit now in force (-1 when there is none to speak of).
int raiseToHard();

// The soft limit in force, or -1 when there is none to speak of.
int current();

// Sockets a process may hold for tunnels under its limit, keeping `reserve` descriptors for
// everything else (the control API, files, the event loop); -1 means no limit.
int socketBudget(int reserve);

} // namespace DescriptorLimit
