/* The futex operations the C++ library's atomic waits name, as the port's
 * futex emulation reads them; images have no kernel headers. */
#ifndef QVS_LINUX_FUTEX_H
#define QVS_LINUX_FUTEX_H

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_PRIVATE_FLAG 128
#define FUTEX_WAIT_PRIVATE (FUTEX_WAIT | FUTEX_PRIVATE_FLAG)
#define FUTEX_WAKE_PRIVATE (FUTEX_WAKE | FUTEX_PRIVATE_FLAG)

#endif
