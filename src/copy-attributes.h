// copy-attributes: what the engine's attribute steps know of the process
// itself, each read once and remembered.
#pragma once

// Whether the process runs as the super-user (effective user ID 0).
bool process_is_super_user();
