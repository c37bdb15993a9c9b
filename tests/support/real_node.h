/* A real full node of the same protocol family for tests: Debian's
** litecoind in regtest, listening on loopback only, with its data in a
** test folder, driven through litecoin-cli and stopped by its process id.
** Its regtest genesis is not ours, so an index that follows it states the
** node's genesis as its checkpoint first. */
#ifndef LUMANET_TESTS_REAL_NODE_H
#define LUMANET_TESTS_REAL_NODE_H

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/base58.h"
#include "tests/support/chain_peer.h"
#include "tests/support/fixtures.h"
#include "tests/support/need.h"
#include "tests/support/process.h"

struct real_node {
  std::string dir;
  uint16_t port = free_port(), rpc_port = free_port();
  std::unique_ptr<child> proc;

  static bool installed() { return access("/usr/bin/litecoind", X_OK) == 0 && access("/usr/bin/litecoin-cli", X_OK) == 0; }

  /* Starts the node in `dir` and waits until it answers calls; extra
  ** arguments are added to its command line. */
  explicit real_node(const std::string &d, const std::vector<std::string> &extra = {}) : dir(d) {
    mkdir(dir.c_str(), 0700);
    std::vector<std::string> args = {"/usr/bin/litecoind", "-datadir=" + dir, "-regtest", "-listen=1",
                                     "-bind=127.0.0.1", "-port=" + std::to_string(port), "-rpcbind=127.0.0.1",
                                     "-rpcallowip=127.0.0.1", "-rpcport=" + std::to_string(rpc_port), "-connect=0",
                                     "-dnsseed=0", "-listenonion=0", "-discover=0", "-upnp=0", "-fallbackfee=0.001",
                                     /* without this, mining stalls where the extension-block deployment starts */
                                     "-vbparams=mweb:-2:0", "-debug=net", "-printtoconsole=0"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc.reset(new child(args, dir + "/node.out", dir + "/node.err"));
    ready = wait_for([&] { return cli("getblockcount").status == 0 || !proc->running(); }, 60) && proc->running();
  }
  ~real_node() {
    if (!proc || !proc->running()) return;
    cli("stop");
    if (!wait_for([&] { return !proc->running(); }, 30)) proc->stop();
  }

  /* One call; arguments are ours, never outside input. */
  run_result cli(const std::string &args) const {
    return run_cmd("/usr/bin/litecoin-cli -datadir=" + dir + " -regtest -rpcport=" + std::to_string(rpc_port) + " " +
                   args);
  }
  std::string call(const std::string &args) const {
    std::string out = cli(args).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::string genesis() const { return call("getblockhash 0"); }
  long long height() const { return atoll(call("getblockcount").c_str()); }
  /* Mines n blocks paying `address` (a regtest address). */
  bool mine(int n, const std::string &address) const {
    return cli("generatetoaddress " + std::to_string(n) + " " + address).status == 0;
  }
  std::string debug_log() const { return slurp(dir + "/regtest/debug.log"); }

  bool ready = false;
};

/* A test that needs the node skips where it is not installed, and fails
** there under CI=true. */
#define NEED_REAL_NODE() NEED_REAL_PART(real_node::installed(), "litecoind is not installed (Debian package litecoind)")

/* A regtest address of a key hash nobody holds: where blocks pay when only
** their number matters. */
inline std::string real_node_bystander() {
  uint8_t h[20];
  memset(h, 0x42, sizeof h);
  char a[64];
  EXPECT_TRUE(idx_b58check_encode(111, h, sizeof h, a, sizeof a));
  return a;
}

#endif
