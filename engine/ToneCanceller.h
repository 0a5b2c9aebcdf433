// Steady-tone canceller for microphone Outputs, and the robust quantile
// estimator behind the host clock tracking.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory_resource>
#include <set>
#include <vector>

namespace dorvik {

// erfinv(x) by a closed-form approximation.
double inverseErf(double x);

class ToneCanceller {
public:
    // N: long window in frames; the tone completes `index` cycles per
    // `period` frames.
    ToneCanceller(int channels, int N, int period = 1625, int index = 136);

    // Filters n interleaved frames in place; allocates nothing.
    void process(float* frames, int n);

    int getFreeze() const { return freeze_; }
    int getLongCount() const { return longCount_; }
    std::complex<float> longSum(int c) const { return long_[size_t(c)]; }

private:
    int phase_ = 0;
    std::vector<std::complex<float>> table_;
    std::vector<std::complex<float>> long_;
    std::vector<std::complex<float>> short_;
    int period_ = 0;
    int index_ = 0;
    int channels_ = 0;
    int longCount_ = 0;
    int shortCount_ = 0;
    int N_ = 0;
    int N10_ = 0;
    int freeze_ = 0;
};

// Sorted multiset with the positions of nine order statistics. With a capacity, the nodes of
// that many elements are made at construction and reused, so that inserting and erasing
// within it allocate nothing (the clock's estimator runs on the audio thread).
class OrderStatistics {
public:
    using Set = std::pmr::multiset<double>;

    explicit OrderStatistics(const std::vector<double>& probabilities, size_t capacity = 0);
    OrderStatistics(const OrderStatistics&) = delete;
    OrderStatistics& operator=(const OrderStatistics&) = delete;
    void insert(double x);
    // Removes the first element not less than x (nothing when there is none).
    void erase(double x);
    void clear();
    size_t size() const { return set_.size(); }
    // Position of probability i: the element of rank min(floor(size P_i), size - 1).
    Set::const_iterator position(int i) const { return pos_[size_t(i)]; }
    size_t rank(int i) const { return rank_[size_t(i)]; }
    Set::const_iterator end() const { return set_.end(); }
    Set::const_iterator begin() const { return set_.begin(); }

private:
    size_t target(int i) const;
    void settle(int i);

    std::pmr::unsynchronized_pool_resource nodes_;
    Set set_{&nodes_};
    std::vector<double> p_;
    std::vector<Set::const_iterator> pos_;
    std::vector<size_t> rank_;
};

class QuantileEstimator {
public:
    // lower slope, upper slope, lower intercept, upper intercept
    using Fit = std::array<double, 4>;

    QuantileEstimator(int W, double eps);

    Fit add(double x);
    double quantile(double p) const;
    void reset();

    const Fit& fit() const { return fit_; }
    uint64_t count() const { return count_; }
    size_t activeSize() const { return stats_.size(); }
    const std::vector<double>& probabilities() const { return P_; }
    const std::vector<double>& deviates() const { return z_; }

private:
    Fit fit_;
    std::vector<double> P_;
    std::vector<double> z_;
    double eps_;
    std::vector<double> history_;
    uint64_t count_ = 0;
    OrderStatistics stats_;
};

} // namespace dorvik
