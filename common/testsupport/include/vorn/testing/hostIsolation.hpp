// Test programs that use what a running system of this host uses (the shipped fixed ports 14001
// and 14002, the shared-memory topics under their bare names) run where nothing else can meet them:
// in network, IPC and mount namespaces of their own, with the loopback interface up and a /dev/shm
// of their own (a tmpfs that goes with them). Everything they start (vornsup, zarn, the peers, a
// death test's new process) inherits those namespaces. The program is moved before main, as root,
// or, for another user, in a user namespace of its own that maps that user onto itself.
//
// Where the host allows neither (no root, no unprivileged user namespaces), or where
// VORN_TEST_HOST_NAMESPACES=1 keeps it there, the program stays in the host's namespaces and,
// before its first test, refuses when a port or a name it uses is held on the host, naming the
// process that holds it: it never drives whoever answers there, nor removes what another run made.
// Where nothing holds them, every test says in its output that it runs in the host's namespaces,
// and why (a line "[  NOTE    ] in the host's namespaces: ...", which scripts/test sums up).
//
// A program is moved by linking the object library `vorn_test_isolated` (isolatedFromHost.cpp),
// which names the ports and the names. Listing the tests (--gtest_list_tests) moves nothing.
//
// Threads: MoveOutOfTheHost from the program's first thread, before main. Threads that exist already
// (log4cplus starts its pool when its library is loaded) cannot move: as root, the program is
// started again in its new namespaces (execv); as another user, a child (which has one thread) makes
// them and starts the program again there, while the first process forwards its signals to it and
// ends as it ends. The look-ups from any thread. They read /proc: processes of other users whose
// descriptors and mappings cannot be read are named as such.
#pragma once

#include <string>
#include <vector>

namespace vorn::testing {

// The environment variable that keeps a test program in the host's namespaces ("1"), and the one
// that tells a program and everything it starts that they run moved ("namespaces") or were left in
// the host's ("host: <why>").
inline constexpr const char* kHostNamespacesVariable = "VORN_TEST_HOST_NAMESPACES";
inline constexpr const char* kIsolationVariable = "VORN_TEST_ISOLATION";

// Moves the calling process into namespaces of its own as above; argv is the program's, for the
// start again that a process with threads needs (it does not return then). The result: empty when
// moved, otherwise why it stays in the host's namespaces ("unshare: Operation not permitted; in a
// user namespace: ...", "VORN_TEST_HOST_NAMESPACES=1"). A process whose parent moved it already
// (kIsolationVariable set) is left as it is, with that parent's result.
std::string MoveOutOfTheHost(char** argv);

// Whether this process runs in namespaces of its own (its own or a parent's MoveOutOfTheHost), and
// when it does not, why: MoveOutOfTheHost's result, empty when moved.
bool MovedOutOfTheHost();
const std::string& WhyInTheHostsNamespaces();

// What holds the ports (a listening TCP socket on any address) and the shared-memory names
// (/dev/shm/<name>, mapped or open) in this process's namespaces, one text each:
//   "TCP port 14001 is listened on by vornsup (pid 1234, /work/a/build/supervisor/vornsup)"
//   "/dev/shm/zarn_telem is held by zarn (pid 1240, /work/a/build/zarn/zarn/zarn)"
// A name that exists but that no process holds is not listed (what a killed run left); this
// process and its children are not looked at.
std::vector<std::string> HeldOnThisHost(const std::vector<int>& tcpPorts, const std::vector<std::string>& shmNames);

}  // namespace vorn::testing
