// A trace cut into blocks of kBlock samples, each with its smallest and
// largest sample and its largest rise: one pass over the trace
// that every later search of the fast path consults instead of the samples.
#ifndef COST_TERMS_TRACE_BLOCKS_H
#define COST_TERMS_TRACE_BLOCKS_H

namespace cost_terms_detail {

constexpr int kBlock = 32;

// How far ahead of the samples it reads the first pass over a trace asks
// for the cache lines: past the end of a trace lies the next one of a batch.
constexpr unsigned kPrefetchAhead = 4096;

struct TraceBlocks {
    const double *V;
    int length;   // >= 1
    int count;    // number of blocks; the last may be partial
    // Per block k, over samples [k * kBlock, (k + 1) * kBlock) within the
    // trace, NaN samples skipped: lo (+inf if none), hi (-inf if none), and
    // rise, the largest difference V[i] - V[i - 1] of the block's samples
    // i >= 1, NaN differences skipped (-inf if none), up to the sign of a
    // zero.
    const double *lo;
    const double *hi;
    const double *rise;
    int steepest;  // the first block of the largest rise; 0 if none exceeds -inf
};

// Doubles of workspace that summarise_blocks needs for a trace of `length`.
int block_workspace_size(int length);

// Fills the workspace (at least block_workspace_size(length) doubles).
TraceBlocks summarise_blocks(const double *V, int length, double *workspace);

// The largest difference V[i] - V[i - 1] for begin <= i < end (begin >= 1),
// NaN differences skipped; -inf if there is none.
double largest_rise(const double *V, int begin, int end);

struct Peak {
    double value;
    int idx;
};

// array_max_double(V, n[r]) and argmax(V, n[r]), bit for bit, for three
// counts at once: the shorter prefixes share the work of the longer ones.
void prefix_peaks(const TraceBlocks &b, const int n[3], Peak out[3]);

// array_min_double(V, length), bit for bit.
double trace_trough(const TraceBlocks &b);

}  // namespace cost_terms_detail

#endif
