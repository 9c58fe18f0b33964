// One batch creates every table of a new file; the columns that version 2 added are in it, so a
// new file starts at the current version and only older files go through the upgrade.

#include "store/schema.hpp"

namespace vm {

const char* const creation_batch = R"sql(CREATE TABLE if not exists files (
  `file_id` TEXT,
  `file_title` TEXT,
  `file_size` INTEGER,
  `file_name` INTEGER,
  `download_url` TEXT,
  `md5_checksum` TEXT,
  `sha256_checksum` TEXT,
  `first_file` INTEGER,
  `prod_num` NUMERIC,
  `user_id` INTEGER,
  `type` TEXT,
  `download_order` INTEGER,
  `status` TEXT,
  PRIMARY KEY(`file_id`)
);
CREATE TABLE if not exists libraries (
  `prod_num` INTEGER,
  `prod_name` TEXT,
  `date_purchased` INTEGER,
  `thumb` TEXT,
  `serial_no` TEXT,
  `download_code` TEXT,
  `user_id` INTEGER,
  `is_update` INTEGER,
  `download_state` TEXT,
  `is_installed` INTEGER,
  `install_location` TEXT,
  `download_count` INTEGER,
  `version_installed` TEXT,
  `version_latest` TEXT,
  `discontinued` INTEGER,
  `display_version_installed` TEXT,
  `display_version_latest` TEXT,
  `nicnt_name` TEXT,
  `change_log` TEXT,
  PRIMARY KEY(`prod_num`)
);
CREATE TABLE if not exists meta (
  `meta_key` TEXT NOT NULL,
  `meta_value` TEXT,
  PRIMARY KEY(`meta_key`)
);
CREATE TABLE if not exists libmeta (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `prod_num` INTEGER NOT NULL,
  `meta_key` TEXT NOT NULL,
  `meta_value` TEXT
);)sql";

}  // namespace vm
