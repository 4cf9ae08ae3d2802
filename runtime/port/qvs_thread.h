/* Threads over the runtime's tasks, and the futex emulation their locks
 * wait on. */
#ifndef QVS_THREAD_H
#define QVS_THREAD_H

/* Ends the calling thread; a context musl did not start as a thread (the
 * first one) ends the process with the code. */
_Noreturn void __qvs_task_exit(int code);
/* Joins every thread that has ended and frees its record: called as the
 * process ends too, so no ended task is left unjoined behind it. */
void __qvs_reap_threads(void);
/* The id of the calling thread's record: 0 for a context without one (the
 * first thread, or one the library did not start). */
int __qvs_current_tid(void);
/* System call 202 for the operations musl uses: a result or a negated errno. */
long __qvs_futex(int volatile* address, int op, int value, long fourth);

#endif
