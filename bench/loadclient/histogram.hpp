#pragma once
// Latency histogram in nanoseconds with log-linear buckets: exact below 128,
// then 64 buckets per power of two (about 1.6 % resolution), so that it is a
// fixed few kilobytes however many samples it holds and merges by adding
// counts. The maximum is kept exactly.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace loadclient {

class Histogram {
public:
    static constexpr int subBits = 6;                         // 64 buckets per octave
    static constexpr std::uint64_t linearLimit = 2u << subBits;  // exact below 128
    static constexpr int maxShift = 40;
    static constexpr std::size_t bucketCount = (maxShift + 2) << subBits;

    Histogram() : counts_(bucketCount, 0) {}

    void add(std::uint64_t value, std::uint64_t count = 1) {
        counts_[indexOf(value)] += count;
        total_ += count;
        max_ = std::max(max_, value);
    }

    void merge(const Histogram& other) {
        for (std::size_t i = 0; i < bucketCount; ++i) counts_[i] += other.counts_[i];
        total_ += other.total_;
        max_ = std::max(max_, other.max_);
    }

    std::uint64_t total() const { return total_; }
    std::uint64_t max() const { return max_; }

    // The value at quantile q (0 < q <= 1): the middle of the bucket holding
    // the sample of rank ceil(q * total), never above the exact maximum.
    std::uint64_t quantile(double q) const {
        if (total_ == 0) return 0;
        auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total_)));
        rank = std::clamp<std::uint64_t>(rank, 1, total_);
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < bucketCount; ++i) {
            seen += counts_[i];
            if (seen >= rank) return std::min(middleOf(i), max_);
        }
        return max_;
    }

    // "max total index:count,index:count,..." with empty buckets left out.
    std::string serialize() const {
        std::ostringstream out;
        out << max_ << ' ' << total_ << ' ';
        bool first = true;
        for (std::size_t i = 0; i < bucketCount; ++i) {
            if (counts_[i] == 0) continue;
            out << (first ? "" : ",") << i << ':' << counts_[i];
            first = false;
        }
        if (first) out << '-';
        return out.str();
    }

    static bool parse(const std::string& text, Histogram& into) {
        std::istringstream in(text);
        std::uint64_t max = 0, total = 0;
        std::string buckets;
        if (!(in >> max >> total >> buckets)) return false;
        Histogram parsed;
        if (buckets != "-") {
            std::istringstream list(buckets);
            std::string item;
            while (std::getline(list, item, ',')) {
                std::size_t colon = item.find(':');
                if (colon == std::string::npos) return false;
                std::size_t index = std::stoul(item.substr(0, colon));
                if (index >= bucketCount) return false;
                parsed.counts_[index] += std::stoull(item.substr(colon + 1));
            }
        }
        parsed.total_ = total;
        parsed.max_ = max;
        into.merge(parsed);
        return true;
    }

    static std::size_t indexOf(std::uint64_t value) {
        if (value < linearLimit) return static_cast<std::size_t>(value);
        int shift = std::bit_width(value) - (subBits + 1);
        if (shift > maxShift) return bucketCount - 1;
        return (static_cast<std::size_t>(shift) << subBits) + static_cast<std::size_t>(value >> shift);
    }

    static std::uint64_t lowerBoundOf(std::size_t index) {
        if (index < linearLimit) return index;
        std::size_t shift = (index >> subBits) - 1;
        std::uint64_t mantissa = index - (shift << subBits);
        return mantissa << shift;
    }

    static std::uint64_t middleOf(std::size_t index) {
        if (index < linearLimit) return index;
        std::size_t shift = (index >> subBits) - 1;
        return lowerBoundOf(index) + ((std::uint64_t{1} << shift) >> 1);
    }

private:
    std::vector<std::uint64_t> counts_;
    std::uint64_t total_ = 0;
    std::uint64_t max_ = 0;
};

}  // namespace loadclient
