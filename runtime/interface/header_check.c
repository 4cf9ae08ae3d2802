/* Compiles the runtime interface headers as C, so they stay valid C, and
 * checks that every name of the catalogue is declared by qrv.h. */
#include "runtime/interface/catalogue.h"
#include "runtime/interface/qrv.h"
#include "runtime/interface/snapshot.h"

#define QRV_CHECK_DECLARED(number, name, interface, result, binding) (void (*)(void)) name,
void (*const qrv_declared_check[QRV_FUNCTION_COUNT])(void) = {QRV_CATALOGUE(QRV_CHECK_DECLARED)};
