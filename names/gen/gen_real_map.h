/* Synthetic commitment -> the same commitment bound to the real identity. */
#ifndef LUMANET_NAMES_GEN_GEN_REAL_MAP_H
#define LUMANET_NAMES_GEN_GEN_REAL_MAP_H

#include <array>
#include <string>
#include <unordered_map>

struct sm_commit_map {
  std::unordered_map<std::string, std::array<uint8_t, 32>> real;
};

#endif
