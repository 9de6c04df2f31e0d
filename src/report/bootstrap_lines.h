// The dialogue's lines of a bootstrap's events (analyses/bootstrap.h): each
// replicate's block of the bootstrap file (appended as one block, opened as
// the replicate begins and closed as it ends), its headings in the report
// and on the console, the side file of a partition start and the summary.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "analyses/bootstrap.h"

namespace torva {

class BootstrapLines : public BootstrapEvents {
public:
    // bootfile: the file each replicate's block and the summary are appended to.
    explicit BootstrapLines(std::string bootfile) : bootfile_(std::move(bootfile)) {}

    void started() override;
    void replicate_begun(const ReplicateForm& form, int g) override;
    void larger_begun(const ReplicateForm& form, int g1) override;
    void criterion(const FitCriterion& c) override;
    void sample_drawn(std::span<const double> x, int n, int p) override;
    void replicate_ended(int r) override;
    void replicates_refused() override;
    void summary(int g, const BootstrapValues& values) override;
    // The fits' lines formed on their own threads (FormedLines).
    std::unique_ptr<KeptEvents> held_events() override;

private:
    std::string bootfile_;
};

// The summary block of the bootstrap file (unit 25, open): the two
// headings, the original line and the replicates' values in the order
// given, then the original line again and the values sorted ascending
// (sort_statistics), each labelled by its replicate number.
void write_bootstrap_summary(int g, BootstrapValues list);

}  // namespace torva
