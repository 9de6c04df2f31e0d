// The dialogue: banner, the questions in their fixed order with the five
// validated answers asked again, the output files opened on units 22, 23 and
// 24 (truncated only once every output of the run has been checked, see
// output_files.h). Fills the settings, the dimensions and switches of the
// state, the column list sub, the user's degrees of freedom xuuorg and the
// seeds. An output file that cannot be created, or that is the data file or
// another output: one line on standard error, then ProgramStop{2}. Answers the run cannot go on with (see answer_check.h): one
// line on the console and the report, then ProgramStop{2}.
#pragma once

#include <string>

#include "analyses/settings.h"
#include "dialogue/output_files.h"
#include "engine/model_state.h"
#include "textio/freeform_reader.h"

namespace torva {

void setup(State& s, Settings& st, FreeReader& in);

// The question routines, in the order setup calls them. Each writes its
// prompts on the console and reads its answers from `in`, one read per question.

// Banner and analysis menu; imode = answer + 1 (2, 3 or 4).
void getopt(FreeReader& in, int& imode);
// Input file (re-asked until it opens as a regular file) and the report,
// result-script and model files, checked into `outputs`.
void getio(FreeReader& in, std::string& infile, OutputFiles& outputs);
void getnind(FreeReader& in, int& nind);
// Number of columns, the number to use and, when it differs, the column list.
void getnatt(FreeReader& in, State& s);
// gmin and gmax by mode (range re-asked while min > max; bootstrap file, nboot and g in mode 4).
void getng(FreeReader& in, State& s, Settings& st, OutputFiles& outputs);
// Covariance option, re-asked until 1 or 2.
void getncov(FreeReader& in, int& ncov);
// Initialisation switch, re-asked until exactly 1, 2 or 3.
void getst(FreeReader& in, double& istart);
// Degrees-of-freedom option and the user's NU values for the first gmin
// components; the components above those take the last value typed.
void exopt(FreeReader& in, State& s, int gmin);
// Numbers of random and k-means starts and the percentage of the data.
void getsrch(FreeReader& in, Settings& st);
// The three seeds into s.rng.iseed (first seed 0: "Not done yet", the others kept).
void getseeds(FreeReader& in, State& s);

}  // namespace torva
