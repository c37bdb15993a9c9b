/*
** A small pool of worker threads for data-parallel loops on the sync path
** (signature checks of a block's transactions). One loop runs at a time;
** a caller that finds the pool busy runs its loop alone.
*/
#ifndef LUMANET_CORE_PAR_H
#define LUMANET_CORE_PAR_H

#include <cstddef>
#include <functional>

/* Calls fn(i) for every i in [0, n), spread over the machine's cores;
** returns when all calls have returned. */
void idx_par_for(size_t n, const std::function<void(size_t)> &fn);

#endif
