#!/usr/bin/env python3
"""Groups the samples of a perf recording of the service into cost classes.

    bench/perf_groups.py PERF_DATA [MICROSECONDS_PER_OPERATION]

Each sample is classed once: when it lands in the kernel, by the system call
found on its kernel stack (send, epoll_wait, epoll_ctl, ...); when it lands
in user space, by its leaf symbol (Asio scheduler, strand, coroutine frames,
allocation, logging, JSON, ...), since the service is built without frame
pointers and its user stacks are not reliable. With the CPU time per
operation (e.g. the run's server CPU per delivery) each class is also shown
in µs per operation. Prints a Markdown table.
"""
import collections
import re
import subprocess
import sys

KERNEL = [
    (r"eventfd", "kernel: eventfd wake-ups"),
    (r"timerfd", "kernel: timerfd (timers)"),
    (r"tcp_sendmsg|sock_sendmsg|sys_sendmsg|sys_writev|do_writev|vfs_writev|do_iter_readv_writev|import_iovec|"
     r"fdget_pos|rw_verify_area|sys_sendto|sock_write_iter", "kernel: send (TCP + loopback delivery to the client)"),
    (r"do_epoll_wait|sys_epoll_wait|sys_epoll_pwait", "kernel: epoll_wait (block, wake, ready list)"),
    (r"do_epoll_ctl|sys_epoll_ctl", "kernel: epoll_ctl"),
    (r"futex", "kernel: futex (mutex / condition variable)"),
    (r"tcp_recvmsg|sys_recvfrom|sys_recvmsg|sys_read|sock_read_iter", "kernel: receive"),
    (r"accept", "kernel: accept"),
    (r"sys_close|__fput|tcp_close", "kernel: close"),
    (r"page_fault|exc_page", "kernel: page faults"),
    (r"clone|execve|mmap|munmap|brk", "kernel: process and memory set-up"),
    (r"asm_sysvec|sysvec_|irq", "kernel: interrupts (timer tick, IPIs)"),
]
USER = [
    (r"boost::json|Scanner::|decodeWebhookPayload|appendEscaped|payloadEvent|encodeEvent|escapeForLog",
     "JSON (own scanner, escaping, event text)"),
    (r"boost::beast", "HTTP parse / serialise (Beast)"),
    (r"relay::log|__offtime|__vdso_time|system_clock::now|vfprintf|fprintf|__printf|_IO_|fwrite|strftime|"
     r"localtime|__tz|vsnprintf|snprintf", "logging"),
    (r"malloc|free\b|_int_free|_int_malloc|operator new|operator delete|tcache|cfree|recycling_allocator|"
     r"thread_info_base::(allocate|deallocate)|__libc_free|__libc_malloc|unlink_chunk|_mid_memalign|alloc_perturb",
     "allocation"),
    (r"timer_queue|steady_timer|cancel_timer|wait_traits|basic_waitable_timer|deadline_timer|clock_gettime|"
     r"steady_clock::now|timerfd_settime", "timers"),
    (r"pthread_mutex|pthread_cond|__lll_lock|__lll_unlock|shared_mutex|pthread_rwlock",
     "locks (user side of mutexes)"),
    (r"awaitable_frame|awaitable_thread|co_spawn|awaitable_async_op_handler|awaitable_handler|\.resume|\.actor|"
     r"coro_|awaitable<", "coroutine resume / awaitable frames"),
    (r"strand", "Asio strand"),
    (r"boost::asio::detail::(scheduler|epoll_reactor|executor_op|executor_function|reactive_socket|reactor_op|"
     r"descriptor|handler_work|work_dispatcher|write_op|read_op|binder|conditionally_enabled|posix_|call_stack|"
     r"thread_info|socket_ops)|boost::asio::(io_context|execution|any_io_executor)|any_executor",
     "Asio scheduler / reactor / executors / composed ops"),
    (r"_Sp_counted|__shared_count|shared_ptr", "shared_ptr reference counts"),
    (r"memcpy|memmove|memset|memchr|strlen|memcmp|strcmp|basic_string|char_traits|strchr", "memcpy / strings"),
    (r"relay::|Worker::", "service code (broker, mailbox, connection, routes)"),
    (r"__libc_send|__libc_recv|__libc_read|__libc_write|epoll_wait|epoll_ctl|syscall|writev|sendmsg|recvmsg|"
     r"accept4|__close", "libc system-call wrappers"),
]


def samples(data):
    """Yields each sample's frames, leaf first, as (in_kernel, symbol)."""
    text = subprocess.run(["perf", "script", "-i", data, "-F", "tid,ip,sym"], capture_output=True, text=True,
                          errors="replace").stdout
    frames = None
    for line in text.splitlines():
        if not line.strip():
            if frames:
                yield frames
            frames = None
        elif not line.startswith("\t"):
            frames = []
        elif frames is not None:
            parts = line.strip().split(None, 1)
            frames.append((parts[0].startswith("ffffffff"), parts[1] if len(parts) > 1 else ""))
    if frames:
        yield frames


def classify(frames):
    if frames[0][0]:
        stack = " ".join(symbol for in_kernel, symbol in frames if in_kernel)
        return next((name for pattern, name in KERNEL if re.search(pattern, stack)), "kernel: other")
    leaf = frames[0][1]
    return next((name for pattern, name in USER if re.search(pattern, leaf)), "user: other")


def table(data, per_op_us=None):
    counts = collections.Counter(classify(frames) for frames in samples(data))
    total = sum(counts.values())
    if not total:
        return "no samples"
    head = "| class | share |" + (" µs per operation |" if per_op_us else "")
    lines = [f"{total:,} samples", "", head, "|---|---|" + ("---|" if per_op_us else "")]
    for name, n in counts.most_common():
        cells = f"| {name} | {n / total * 100:.1f}% |"
        if per_op_us:
            cells += f" {n / total * per_op_us:.2f} |"
        lines.append(cells)
    return "\n".join(lines)


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    print(table(sys.argv[1], float(sys.argv[2]) if len(sys.argv) == 3 else None))
