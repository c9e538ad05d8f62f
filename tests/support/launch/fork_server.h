#pragma once

namespace velto::testing::launch {

// True when the arguments ask this test program to serve as its fork server.
bool isForkServerCall(int argc, char** argv);

// Serves requests of velto-test-launch until no launcher has called for a
// while: each request runs `runTests` with the request's arguments in a child
// forked from this loaded process. Returns the server's exit code.
int runForkServer(int argc, char** argv, int (*runTests)(int argc, char** argv));

}  // namespace velto::testing::launch
