#include "engine/dense_passes.h"

namespace torva {

MomentsPass moments_pass(const Data& data, Model& model, const Inverses& in, Posteriors& out, DensePassWork work) {
    // The E-step forms the moments block by block as each block's
    // posterior probabilities are ready (EstepWork::sums).
    work.estep.sums = &work.mstep;
    MomentsPass pass;
    pass.status = estep(data, model, in, out, work.estep);
    work.estep.sums = nullptr;
    if (pass.status != Status::not_positive_definite)
        pass.totals = DenseStatistics{in.g, data.natt, work.estep.bs.total};
    return pass;
}

Status factor_update(const FactorProblem& fp, const FactorFit& ff, const Faopts& faopts, FactorWork& work) {
    return fp.ncov == 1 ? fsamspeqcov(fp, ff, faopts, work) : fsamsp(fp, ff, faopts, work);
}

}  // namespace torva
