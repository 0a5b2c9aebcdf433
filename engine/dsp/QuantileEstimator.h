// The robust quantile estimator behind the host clock tracking: a window of values kept
// sorted in a multiset whose nodes are recycled, nine order statistics and a Gaussian fit
// of each tail; and the erfinv approximation it fits with.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace dorvik
{

// erfinv(x) by a closed-form approximation.
double inverseErf(double x);

// Allocator of a node-based container that keeps the nodes it is given back and hands them
// out again, so that a container whose size stays bounded allocates only while it first grows.
struct RecycledNodes
{
    std::vector<void*> free;
    ~RecycledNodes()
    {
        for (void* p : free)
            ::operator delete(p);
    }
};

template <class T>
class RecyclingAllocator
{
public:
    using value_type = T;
    using Pool = RecycledNodes;

    RecyclingAllocator() : pool_(std::make_shared<Pool>()) {}
    template <class U>
    RecyclingAllocator(const RecyclingAllocator<U>& other) noexcept : pool_(other.pool_)
    {}

    T* allocate(std::size_t n)
    {
        if (n == 1 && !pool_->free.empty())
        {
            void* p = pool_->free.back();
            pool_->free.pop_back();
            return static_cast<T*>(p);
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        // Only one node type is ever allocated; its free list has room reserved.
        if (n == 1 && pool_->free.size() < pool_->free.capacity())
            pool_->free.push_back(p);
        else
            ::operator delete(p);
    }
    // Room for `nodes` kept nodes.
    void reserve(std::size_t nodes) { pool_->free.reserve(nodes); }

    template <class U>
    bool operator==(const RecyclingAllocator<U>& o) const noexcept
    {
        return pool_ == o.pool_;
    }

private:
    template <class U>
    friend class RecyclingAllocator;
    std::shared_ptr<Pool> pool_;
};

// Sorted multiset with the positions of nine order statistics.
class OrderStatistics
{
public:
    using Set = std::multiset<double, std::less<double>, RecyclingAllocator<double>>;

    explicit OrderStatistics(const std::vector<double>& probabilities);
    // Makes and keeps the nodes of `capacity` elements, so that insert allocates nothing
    // while the size stays within it.
    void reserve(size_t capacity);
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

    RecyclingAllocator<double> allocator_;
    Set set_{allocator_};
    std::vector<double> p_;
    std::vector<Set::const_iterator> pos_;
    std::vector<size_t> rank_;
};

class QuantileEstimator
{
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
