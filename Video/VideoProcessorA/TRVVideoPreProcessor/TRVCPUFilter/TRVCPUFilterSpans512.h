#pragma once
// The CPU kernels' row loops sixteen pixels at a time where the processor has AVX-512 (F, BW, DQ,
// VL). Each does the float operations of its AVX2 copy in TRVCPUFilterSpans.cpp in the same order
// (its integer steps may reach the same values another way), so gives the same bytes; each returns
// how many it did (a whole number of sixteens) and leaves the rest to the caller. The file is built without floating-point contraction: AVX-512 would let the
// compiler fuse a multiply and an add, which rounds once where the programs round twice.

#include <cstddef>
#include <cstdint>

namespace trvcpu::wide {

bool available();

int lookup(const uint32_t* blocks, float weight, uint8_t* px, int n);
int convert(const uint8_t* luma, const float* u, const float* v, const float* m, float yOffset, int n, uint8_t* out);
int centredChroma(const int16_t* upper, const int16_t* lower, int w, int n, float* out);
// a x b + c as the kernels here write it (a multiply, then an add): rounded twice unless the
// build fused them, which this shows.
float productPlus(float a, float b, float c);

}  // namespace trvcpu::wide
