// soak-verdict: judges the plays of a soak from its work directory
// (SoakVerdict.h) and prints the lines scripts/soak shows. Exit status 0
// when no play went wrong outside what the soak's design explains, 1 when
// one did, 2 when the directory cannot be read.
//   soak-verdict DIR
#include <cstdio>
#include <string>

#include "testbed/verdict/SoakVerdict.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: soak-verdict DIR\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    soakverdict::Record record;
    std::string error;
    if (!soakverdict::readSoak(dir, record, error)) {
        std::fprintf(stderr, "soak-verdict: %s\n", error.c_str());
        return 2;
    }
    const soakverdict::Rules rules;
    const soakverdict::Verdict verdict = soakverdict::judge(record, rules);
    std::fputs(soakverdict::report(record, verdict, rules, soakverdict::failedTails(dir, verdict)).c_str(), stdout);
    return verdict.wrong.empty() ? 0 : 1;
}
