// The calling thread on one processor of its set until the end of the
// scope, and with it every thread it starts meanwhile.
//
// A host and an in-process sink that answer each other within 10 ms waits
// share one processor this way: a pause of the machine (a virtual machine's
// processor taken away for a tenth of a second) then holds both alike, and
// the sink's real-time answerer always answers before the host's ordinary
// thread can see its wait end. On processors of their own, an answerer held
// up mid-answer outlasts the host's three 10 ms waits now and then.
#pragma once

#include <sched.h>

class OneProcessor {
public:
    OneProcessor()
    {
        placed = sched_getaffinity(0, sizeof(before), &before) == 0;
        int cpu = 0;
        while (placed && cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &before)) {
            ++cpu;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        placed = placed && cpu < CPU_SETSIZE && sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    ~OneProcessor()
    {
        if (placed) {
            sched_setaffinity(0, sizeof(before), &before);
        }
    }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;
    bool placed = false;

private:
    cpu_set_t before;
};
