/* Rows of the dispatcher table: the current directory. One QVS_CALL(number, handler) a
 * call; see qvs_internal.h. */
QVS_CALL(79, qvs_sys_getcwd)
QVS_CALL(80, qvs_sys_chdir)
QVS_CALL(81, qvs_sys_fchdir)
