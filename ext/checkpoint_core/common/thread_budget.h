// How many threads the deflate decodes started on the calling thread may
// use. All the machine's unless a caller that runs several decodes at once
// shares them out for as long as an InflateThreads lives.
#pragma once

namespace ckpt {

class InflateThreads {
 public:
  explicit InflateThreads(unsigned threads);
  ~InflateThreads();
  InflateThreads(const InflateThreads&) = delete;
  InflateThreads& operator=(const InflateThreads&) = delete;

 private:
  unsigned saved_;
};

// The calling thread's share; at least 1.
unsigned inflate_threads();

}  // namespace ckpt
