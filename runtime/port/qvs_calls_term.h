/* Rows of the dispatcher table: terminal requests. One QVS_CALL(number, handler) a
 * call; see qvs_internal.h. */
QVS_CALL(16, qvs_sys_ioctl)
