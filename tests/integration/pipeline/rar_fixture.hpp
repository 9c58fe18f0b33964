// Archives made by the real `rar` in a fresh folder, the real `unrar` named by VLDX_UNRAR_PATH,
// and small fake tools for the corners the real one never reaches.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "system/launcher.hpp"

namespace vm::testing {

class RarTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv tool{"VLDX_UNRAR_PATH", "/usr/bin/unrar"};

  void put(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, bytes);
  }

  // Random bytes, which no compressor shrinks.
  void write_random(const std::filesystem::path& path, size_t size) {
    std::mt19937 random(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    put(path, bytes);
  }

  // `rar a` of the folder `source` inside the test folder, stored under the source's own name.
  void make_rar(const std::string& archive, const std::vector<std::string>& sources,
                const std::vector<std::string>& switches = {}) {
    std::vector<std::string> arguments{"a", "-idq", "-ep1", "-r", "-m0"};
    arguments.insert(arguments.end(), switches.begin(), switches.end());
    arguments.push_back((dir / archive).string());
    for (const auto& source : sources) arguments.push_back((dir / source).string());
    const auto status = run_and_wait("rar", arguments);
    ASSERT_TRUE(status && status->success()) << "rar could not make " << archive;
  }

  // A library folder of a 300 kB sample and a small text in a sub-folder, as three volumes.
  std::filesystem::path make_volumes() {
    write_random(dir / "src" / "Lib" / "a.wav", 300'000);
    put(dir / "src" / "Lib" / "sub" / "b.txt", "hello");
    make_rar("Lib.rar", {"src/Lib"}, {"-v100k"});
    return dir / "Lib.part1.rar";
  }

  // An executable shell script standing in for the tool.
  std::filesystem::path fake_tool(const std::string& name, const std::string& body) {
    const auto path = dir / name;
    put(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }
};

}  // namespace vm::testing
