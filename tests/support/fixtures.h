/* Shared helpers for tests: fixture files, hex, and running our binaries. */
#ifndef LUMANET_TESTS_FIXTURES_H
#define LUMANET_TESTS_FIXTURES_H

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "core/bytes.h"

/* Locates fixtures and built programs under two directories fixed at compile time, converts
   between hex and bytes, and runs commands with their output captured. Fixture files hold hex
   text, which fixture_bytes reads whole and passes to hex_bytes. Unreadable files and rejected hex
   come back as empty values, not exceptions, so a caller must check for them. */
inline std::string fixture_path(const std::string &rel) { return std::string(LUMANET_FIXTURES) + "/" + rel; }
inline std::string bin_path(const std::string &name) { return std::string(LUMANET_BIN_DIR) + "/" + name; }

/* Whitespace is dropped before decoding, so hex may be wrapped over lines: "0a 0b" becomes "0a0b"
   and gives two bytes. */
inline std::vector<uint8_t> hex_bytes(const std::string &hex) {
  std::string digits;
  for (char c : hex)
    if (!isspace((unsigned char)c)) digits.push_back(c);
  std::vector<uint8_t> out(digits.size() / 2);
  size_t n = 0;
  if (!idx_hex_to_bytes(digits.c_str(), out.data(), out.size(), &n)) out.clear();
  return out;
}

inline std::string to_hex(const uint8_t *p, size_t n) {
  std::string s(2 * n + 1, '\0');
  idx_bytes_to_hex(p, n, s.data());
  s.resize(2 * n);
  return s;
}

inline std::string hash_hex(const uint8_t h[32]) {
  char buf[65];
  idx_hash_to_hex(h, buf);
  return buf;
}

inline std::vector<uint8_t> fixture_bytes(const std::string &rel) {
  std::ifstream f(fixture_path(rel));
  std::stringstream ss;
  ss << f.rdbuf();
  return hex_bytes(ss.str());
}

/* A fresh directory under /tmp, removed with everything in it. */
struct temp_dir {
  std::filesystem::path path;
  temp_dir() {
    /* A writable array, because mkdtemp replaces the X's in place. */
    char t[] = "/tmp/lumanet-test-XXXXXX";
    path = mkdtemp(t);
  }
  ~temp_dir() { std::filesystem::remove_all(path); }
  /* A copy's destructor would delete the directory while the original still uses it. */
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  std::string operator/(const std::string &f) const { return (path / f).string(); }
};

/* The value of a "key value" line of a tool's output ("" when absent). */
inline std::string value_of(const std::string &out, const std::string &key) {
  std::istringstream in(out);
  std::string line;
  /* The first line starting with the key and a space wins: for "height", "heights 3" is passed
     over and "height 12" gives "12". */
  while (std::getline(in, line))
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

inline std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct run_result {
  /* Exit code, or -1 when the command could not be started or did not exit normally. */
  int status;
  std::string out, err;
};

/* Runs a command line (our own binaries, fixed arguments) capturing both streams. */
inline run_result run_cmd(const std::string &cmd) {
  char errname[] = "/tmp/lumanet-test-err-XXXXXX";
  int fd = mkstemp(errname);
  if (fd >= 0) close(fd);
  run_result r{-1, "", ""};
  FILE *p = popen((cmd + " 2>" + errname).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  /* Reading to end of file comes first, then pclose waits for the shell, so the error file is read
     only after the command has ended. */
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream ef(errname);
  std::stringstream ss;
  ss << ef.rdbuf();
  r.err = ss.str();
  unlink(errname);
  return r;
}

#endif
