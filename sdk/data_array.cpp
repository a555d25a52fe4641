// The result arrays of the four record types are compiled (and exported)
// here once, not in every unit that returns one.
#include "data_array.h"

template class CDataArrayImp<Order>;
template class CDataArrayImp<ExecRpt>;
template class CDataArrayImp<Position>;
template class CDataArrayImp<AccountStatus>;
