#include "internal/testkit/local_ssh.h"

#include "internal/base/strings.h"

namespace stavelin::testkit {

void InstallLocalSSH(FakeBin& fakes) {
  fakes.SetTable("ssh", nlohmann::json{{"rules", nlohmann::json::array()}});
  // The recording call gets no input, so the remote command still reads all of ssh's.
  WriteFile(fakes.BinDir() + "/ssh",
            "#!/bin/sh\n" + base::ShellQuote(FakeProgramBin()) + " " +
                base::ShellQuote(fakes.StateDir()) +
                " ssh \"$@\" </dev/null >/dev/null 2>&1\n"
                "while [ $# -gt 0 ] && [ \"$1\" != -- ]; do shift; done\n"
                "shift 2\n"
                "exec sh -c \"$1\"\n",
            0755);
}

}  // namespace stavelin::testkit
