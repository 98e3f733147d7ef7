#pragma once

#include "internal/testkit/testkit.h"

namespace stavelin::testkit {

// InstallLocalSSH puts an `ssh` into the fakes' folder that records its call as the fake programs
// do (fakes.Calls("ssh")) and then runs the remote command here with sh, so a "deploy node" is
// this machine with the same fakes first on PATH. The remote command's input and output are
// ssh's own.
void InstallLocalSSH(FakeBin& fakes);

}  // namespace stavelin::testkit
