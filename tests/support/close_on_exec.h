#pragma once
// Descriptors that the tests open must not leak into the children they start
// (nginx, tinyproxy, the launcher): a socket held by a child keeps its
// connection open after the test has closed it. Where the system can create a
// descriptor already marked close-on-exec (SOCK_CLOEXEC and accept4 on Linux
// and the BSDs) that is used; elsewhere (macOS) the mark is set right after
// the call. Each returns what the wrapped call returns, with errno set on -1.

namespace virelune::testing {

// pipe(2) with both ends closed on exec. Only the test thread starts
// children, and it is the one making pipes, so setting the mark after the
// call leaves no gap that a child could slip through.
int pipeCloseOnExec(int ends[2]);

// socket(2) with the descriptor closed on exec.
int socketCloseOnExec(int domain, int type, int protocol);

// accept(2) with the new connection closed on exec.
int acceptCloseOnExec(int listenFd);

}  // namespace virelune::testing
