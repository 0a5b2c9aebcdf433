/*
 * Tracks the spread of a stream of values by fitting a straight line through the quantiles of each
 * tail, from which any tail quantile can be read. An add tests the new value against the fit left
 * by earlier ones, empties the window if it falls outside, then stores it, interpolates nine
 * quantiles and refits. The order statistics carry an iterator and its rank per probability
 * through insertions and removals, so no quantile needs a walk from the start of the set.
 */
#include "engine/dsp/QuantileEstimator.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace dorvik
{

double inverseErf(double x)
{
    float l = std::log((1.0f - float(x)) * (1.0f + float(x)));
    double b = double(l) / 2 + 4.120666747961526;
    double r = std::sqrt(std::sqrt(b * b - double(l) * 6.472728191643838) - b);
    return x < 0 ? -r : r;
}

OrderStatistics::OrderStatistics(const std::vector<double>& probabilities)
    : p_(probabilities),
      pos_(probabilities.size(), set_.end()),
      rank_(probabilities.size(), 0)
{}

size_t OrderStatistics::target(int i) const
{
    size_t s = set_.size();
    double r = std::floor(double(s) * p_[size_t(i)]);
    size_t t = r < 0 ? 0 : size_t(r);
    return std::min(t, s - 1);
}

void OrderStatistics::settle(int i)
{
    // Iterator and rank must move together. For probabilities from 0 to 1, one insertion or
    // removal leaves at most one step to make.
    size_t t = target(i);
    auto& p = pos_[size_t(i)];
    size_t& r = rank_[size_t(i)];
    while (r < t)
    {
        ++p;
        ++r;
    }
    while (r > t)
    {
        --p;
        --r;
    }
}

void OrderStatistics::insert(double x)
{
    // multiset::insert places x after the elements equal to it.
    bool wasEmpty = set_.empty();
    set_.insert(x);
    for (size_t i = 0; i < p_.size(); ++i)
    {
        if (wasEmpty)
        {
            pos_[i] = set_.begin();
            rank_[i] = 0;
        }
        else if (x < *pos_[i])
        {
            // x lands before the tracked element and pushes it up one rank; an equal x lands after
            // it.
            ++rank_[i];
        }
        settle(int(i));
    }
}

void OrderStatistics::erase(double x)
{
    auto it = set_.lower_bound(x);
    if (it == set_.end())
        return;
    for (size_t i = 0; i < p_.size(); ++i)
    {
        auto& p = pos_[i];
        if (p == it)
        {
            // The iterator must leave the node before it is erased: the successor inherits the
            // same rank, while the predecessor has one less.
            auto nx = std::next(it);
            if (nx != set_.end())
                p = nx;
            else if (it != set_.begin())
            {
                p = std::prev(it);
                --rank_[i];
            }
        }
        else if (*it <= *p)
        {
            // it is the first of its equals, so an equal value lies before p
            --rank_[i];
        }
    }
    set_.erase(it);
    for (size_t i = 0; i < p_.size(); ++i)
    {
        if (set_.empty())
        {
            pos_[i] = set_.end();
            rank_[i] = 0;
        }
        else
        {
            settle(int(i));
        }
    }
}

void OrderStatistics::reserve(size_t capacity)
{
    // The list needs its room first: the temporary set below returns its nodes when destroyed, and
    // deallocate frees whatever does not fit.
    allocator_.reserve(capacity);
    Set nodes(allocator_);
    for (size_t i = 0; i < capacity; ++i)
        nodes.insert(0.0);
}

void OrderStatistics::clear()
{
    set_.clear();
    for (size_t i = 0; i < p_.size(); ++i)
    {
        pos_[i] = set_.end();
        rank_[i] = 0;
    }
}

namespace
{

std::vector<double> makeProbabilities()
{
    std::vector<double> P(9);
    for (int i = 0; i < 9; ++i)
        P[size_t(i)] = (std::erf(i / 2.0 - 2) + 1) / 2;
    return P;
}

const double qnan = std::numeric_limits<double>::quiet_NaN();

} // namespace

QuantileEstimator::QuantileEstimator(int W, double eps)
    : fit_{qnan, qnan, qnan, qnan},
      P_(makeProbabilities()),
      eps_(eps),
      history_(size_t(std::max(0, W)), 0.0),
      stats_(P_)
{
    z_.resize(P_.size());
    for (size_t i = 0; i < P_.size(); ++i)
        z_[i] = inverseErf(2 * P_[i] - 1);
    // The window holds at most W values (one more during an update).
    stats_.reserve(size_t(std::max(0, W)) + 1);
}

void QuantileEstimator::reset()
{
    // The old fit stays in use until the next add; history_ needs no clearing, as count and size
    // restart together.
    count_ = 0;
    stats_.clear();
}

double QuantileEstimator::quantile(double p) const
{
    // Solves z = slope * q + intercept for q; slope 0 marks a tail without spread and gives NaN.
    if (p < 0.5)
    {
        if (fit_[0] != 0)
            return (inverseErf(2 * p - 1) - fit_[2]) / fit_[0];
    }
    else if (fit_[1] != 0)
    {
        return (inverseErf(2 * p - 1) - fit_[3]) / fit_[1];
    }
    return qnan;
}

QuantileEstimator::Fit QuantileEstimator::add(double x)
{
    const size_t W = history_.size();
    if (W == 0)
        return {qnan, qnan, qnan, qnan};

    const size_t a = stats_.size();
    // Mature means about 1283 values (3 / 0.00234) or more than half the window, such as 51 of
    // 100.
    const bool mature = (3 / P_.front() <= double(a) && 3 / (1 - P_.back()) <= double(a)) || W / 2 < a;
    // The test is negated so that a NaN quantile counts as outside too.
    if (mature && !(quantile(eps_) <= x + 1e-6 && quantile(1 - eps_) >= x - 1e-6))
        reset();

    const size_t s = stats_.size();
    // Until the window is full, every second add also removes the oldest value, so 4 adds leave
    // the last 2. The removal must come before the store below, since a full window reuses that
    // very slot.
    if (s == W || (s > 0 && (count_ & 1)))
        stats_.erase(history_[(count_ - s) % W]);
    history_[count_ % W] = x;
    ++count_;
    stats_.insert(x);

    double q[9];
    const size_t n = stats_.size();
    for (int i = 0; i < 9; ++i)
    {
        auto pos = stats_.position(i);
        size_t r = stats_.rank(i);
        auto succ = std::next(pos);
        // Element r stands at probability (r + 0.5) / n. For n = 10 and P = 0.5, r = 5 and h =
        // -0.5, which becomes 0.5 between ranks 4 and 5. At either end h can leave 0..1, which
        // extends the line.
        double h = double(n) * P_[size_t(i)] - double(r) - 0.5;
        double lo, hi;
        if ((h < 0 && r > 0) || succ == stats_.end())
        {
            if (r == 0)
            {
                q[i] = *pos;
                continue;
            }
            lo = *std::prev(pos);
            hi = *pos;
            h += 1;
        }
        else
        {
            lo = *pos;
            hi = *succ;
        }
        q[i] = lo + (hi - lo) * h;
    }

    auto fitTail = [&](int from, double& slope, double& intercept) {
        double mq = 0, mz = 0;
        for (int i = from; i < from + 5; ++i)
        {
            mq += q[i];
            mz += z_[size_t(i)];
        }
        mq /= 5;
        mz /= 5;
        double sqq = 0, sqz = 0;
        for (int i = from; i < from + 5; ++i)
        {
            sqq += (q[i] - mq) * (q[i] - mq);
            sqz += (q[i] - mq) * (z_[size_t(i)] - mz);
        }
        if (sqq < 1e-12)
        {
            slope = 0;
            intercept = mz;
        }
        else
        {
            slope = sqz / sqq;
            intercept = mz - slope * mq;
        }
    };
    // Both tails include the median, index 4.
    fitTail(0, fit_[0], fit_[2]);
    fitTail(4, fit_[1], fit_[3]);
    return fit_;
}

} // namespace dorvik
