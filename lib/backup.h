// backup: which kind of backup is wanted, and the name a backup of a file
// takes.
#pragma once

enum BackupType : int {
  no_backups = 0,       // never make a backup
  simple_backups = 1,   // FILE followed by backup_suffix
  existing_backups = 2, // numbered when numbered backups exist, else simple
  numbered_backups = 3, // FILE.~N~, one higher than the highest present
};
