// The user, event and server record conversions. Each prints its own progress line, writes its new file (users.new,
// event.new, servers.new) beside the old one for the rung's commit to swap in, and returns true on success.
#pragma once

namespace kelvor {

// Rung 1.12 A37: users.dat from the old layout into the A39 layout.
bool ConvertUsersToA39();
// Rung 1.12 A39 and the PASSWORD mode: pending passwords moved into the A40 password structure.
bool ConvertUsersToA40();
// Rung 1.12 A37: event.dat from 412-byte into 640-byte records.
bool ConvertEvents();
// Rung 1.12 A37: servers.dat from 128-byte into 384-byte records, with the web root.
bool ConvertServers();

}  // namespace kelvor
