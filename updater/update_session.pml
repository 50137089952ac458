/*
 * The update session's lock on byte 0 of zentha-update-session.lock, as the update kit
 * (updater/zentha_update_session.c) and the host's look take and meet it, checked by Spin:
 *   spin -a update_session.pml && gcc -O2 -w -o pan pan.c && ./pan
 * Each step of the model is one call of the code, and may interleave with every other.
 *
 * model step                 code
 * agent  look_open           the host's look: CreateFileW(GENERIC_READ, share read|write,
 *                            OPEN_EXISTING) at users' rights; refused => not held, look again
 * agent  look_request        LockFileEx(shared, LOCKFILE_FAIL_IMMEDIATELY, byte 0);
 *                            ERROR_LOCK_VIOLATION => the agent ends
 * agent  look_close          CloseHandle (also when the agent ends)
 * updater open_lock_file     lock_own_file: open_lock_file, CreateFileW(read|write, share all,
 *                            made closed, OPEN_ALWAYS) -> L, asked again until the deadline
 *                            while refused
 * updater lock_byte_zero     lock_own_file: lock_byte_zero, LockFileEx(L, exclusive, fail
 *                            immediately, byte 0), asked again until the deadline; refused to
 *                            the end => one delete_round if this begin made the file, then
 *                            close_lock_file
 * updater check_not_deleted  lock_own_file: marked_for_deletion(L), FileStandardInfo's
 *                            DeletePending => unlock_byte_zero, close_lock_file, and
 *                            open_lock_file again unless the deadline has passed; unmarked =>
 *                            this file is the session's own
 * updater give_access_back   zentha_update_session_begin: give_access_back, the file's access
 *                            opened to users
 * updater take_access_away   end_session: take_access_away, the file's access closed to all
 *                            but administrators and SYSTEM
 * updater open_for_delete    end_session: wait_for_delete_handle, open_for_delete =
 *                            CreateFileW(DELETE, share all, OPEN_EXISTING) -> H2, asked again
 *                            until the grace is over; had => mark_for_deletion
 *                            (FileDispositionInfo on H2) under the lock, unlock_byte_zero,
 *                            close H2: marked by this end
 * updater wait_out_grace     end_session: no H2 within LOOK_GRACE_MS => unlock_byte_zero, L
 *                            kept; the refusal's error is the end's result so far
 * updater delete_lock_file   end_session's rounds, until the deadline while not marked:
 *                            delete_round = lock_byte_zero (refused => the round is over);
 *                            marked_for_deletion(L), another updater's mark =>
 *                            unlock_byte_zero, marked; else open_for_delete once: had =>
 *                            mark_for_deletion, unlock_byte_zero, close H2, marked; refused =>
 *                            unlock_byte_zero
 * updater close_lock_file    end_session: close_lock_file, the one place where an end closes L
 * updater wait_for_own_file_gone  end_session, only if marked: until the deadline, the
 *                            session's own file gone => ERROR_SUCCESS, else
 *                            ERROR_DELETE_PENDING; never marked => the last refusal's error
 * updater killed             the process ended at any step: Windows closes its handles, and
 *                            its locks go with them; the file's access stays as it was
 * user                       a local user at users' rights: opens (sharing delete or not),
 *                            keeps, locks, unlocks and closes at will
 *
 * Windows' sharing rule (Creating and Opening Files): an open fails unless its sharing
 * includes the access of every open handle and every open handle's sharing includes the access
 * it asks; delete counts. A handle keeps what it was opened with: the file's access is checked
 * at the open only. A file marked for deletion goes with its last handle, and no open of it
 * succeeds meanwhile (a delete handle's open is then refused with ERROR_ACCESS_DENIED, not a
 * sharing violation).
 *
 * Time is abstracted: a wait's deadline may come after any refused try (so every bound of
 * tries is covered at once), except where the grace assumption below says it may not.
 * One agent: a second one's looks would add only shared locks, which stand beside each other.
 * Two sessions: the second meets what the first leaves, a user's handles and locks among it.
 * The user's handles share read and write: sharing less makes only others' opens fail, so
 * that a look finds nothing or an updater's wait runs out.
 * One kill at most, of the first updater: the two are alike, so it stands for a kill of
 * either. An updater is inside its session from give_access_back until its end has H2 or its
 * grace is over: killed then, it may leave a look open, or the file open to users, with byte 0
 * free for anyone's lock.
 * An end's result: OK (ERROR_SUCCESS), PENDING (ERROR_DELETE_PENDING), KEPT (refused by a lock
 * on byte 0 or by a handle that shares no delete: ERROR_LOCK_VIOLATION, ERROR_SHARING_VIOLATION)
 * or DENIED (open_for_delete refused on a marked file). Giving the access back, taking it
 * away and marking the file never fail here.
 *
 * What is checked, in every interleaving:
 *   an agent ends only on an updater's lock, unless an updater was killed inside its session
 *     and no session has begun since: then a user may open the file and lock byte 0;
 *   a session holds the lock on a file that no one has marked;
 *   an end reports success only when its own file is gone;
 *   an end that fails without a mark was refused by someone who keeps the file, not by a mark
 *     with which the file goes as the end closes L;
 *   once every updater has returned or been killed and no look is open, no file stays unless
 *     the user has had it open or an updater was killed.
 *
 * Faults, each of which must give a trace:
 *   -DGIVE_ACCESS_BEFORE_LOCK      give_access_back before lock_byte_zero
 *   -DCLOSE_ACCESS_AFTER_UNLOCK    take_access_away after the unlock
 *   -DUNLOCK_WHILE_A_LOOK_IS_OPEN  the unlock right after take_access_away: no open_for_delete,
 *                                  no grace
 *   -DSUCCESS_WITHOUT_DELETE       the result starts as success and the grace's refusal is not
 *                                  kept, so an end whose deadline comes before any
 *                                  delete_round says success of a file that stays
 *   -DBLIND_TO_OTHERS_MARK         delete_round does not ask marked_for_deletion: a file that
 *                                  another updater has marked refuses every round's H2, and
 *                                  the end fails while its own L is all that keeps the file
 * and the claim about the agents without its condition:
 *   -DKILL_NOT_EXCUSED             a kill inside a session excuses nothing: the trace in which
 *                                  a user's lock ends an agent, which the design cannot prevent
 */

#define NUPD 2          /* updaters; a lock's owner is 1..NUPD, or USER */
#define USER 3
#define UH 2            /* handles the user keeps at once */
#define BIT(u) (1 << (u))

/* access and sharing bits */
#define RD 1
#define WR 2
#define DL 4
#define ALL 7

/* an end's result */
#define OK 1
#define PENDING 2
#define KEPT 3
#define DENIED 4

bool exists;
bool access_open;       /* the file's access: open to users, or administrators and SYSTEM only */
bool marked;            /* marked for deletion */
byte nhandles;
byte has_access[3];     /* open handles holding read, write, delete access */
byte shares_not[3];     /* open handles not sharing read, write, delete */
byte excl;              /* owner of the exclusive lock on byte 0, 0 if none */
byte nshared;           /* shared locks on byte 0 */
byte own_here;          /* BIT(u): updater u's session's own file is still there */

bool look_open;
bool look_in_grace[NUPD + 1];   /* a look open when this updater's grace began, not closed since */
bool user_opened;       /* the user has had the file open */
byte ended;             /* updaters that have returned or been killed */
byte kill;              /* 0: the first updater may be killed, 1: it is killed now, 2: it has ended */
bool killed;            /* an updater has been killed */
bool session_killed;    /* an updater was killed inside its session, and none has begun since */

#ifdef KILL_NOT_EXCUSED
#define EXCUSED false
#else
#define EXCUSED session_killed
#endif

#define NEEDS(a, b, i) (((a) & (b)) == 0 || shares_not[i] == 0)
#define ALLOWS(s, b, i) (((s) & (b)) != 0 || has_access[i] == 0)
#define SHARING_LETS(a, s) (NEEDS(a, RD, 0) && NEEDS(a, WR, 1) && NEEDS(a, DL, 2) && \
                            ALLOWS(s, RD, 0) && ALLOWS(s, WR, 1) && ALLOWS(s, DL, 2))
/* an open of the file that is there (OPEN_EXISTING); users' opens also need the access */
#define CAN_OPEN(a, s) (exists && !marked && SHARING_LETS(a, s))
#define USERS_CAN_OPEN(a, s) (access_open && CAN_OPEN(a, s))

inline count(a, s, d) {
    nhandles = nhandles + d;
    if :: (a) & RD -> has_access[0] = has_access[0] + d :: else fi;
    if :: (a) & WR -> has_access[1] = has_access[1] + d :: else fi;
    if :: (a) & DL -> has_access[2] = has_access[2] + d :: else fi;
    if :: !((s) & RD) -> shares_not[0] = shares_not[0] + d :: else fi;
    if :: !((s) & WR) -> shares_not[1] = shares_not[1] + d :: else fi;
    if :: !((s) & DL) -> shares_not[2] = shares_not[2] + d :: else fi
}
inline open_handle(a, s) { count(a, s, 1) }
inline close_handle(a, s) {
    count(a, s, (-1));
    if
    :: marked && nhandles == 0 -> exists = false; marked = false; own_here = 0
    :: else
    fi
}

active proctype agent() {
    bool refused;
end_running:
    do
    :: d_step { USERS_CAN_OPEN(RD, RD | WR) ->          /* look_open */
           open_handle(RD, RD | WR); look_open = true }
       d_step {                                         /* look_request */
           if
           :: excl == 0 -> nshared++
           :: else ->
               /* an agent ends only on a refusal by an updater's lock, unless an updater
                  was killed inside its session and no session has begun since */
               assert(excl != USER || EXCUSED);
               refused = true
           fi }
       d_step {                                         /* look_close */
           if :: !refused -> nshared-- :: else fi;
           close_handle(RD, RD | WR); look_open = false;
           look_in_grace[1] = false; look_in_grace[2] = false }
       if :: refused -> break :: else fi
    od
}

#define EXCLUSIVE_FREE (excl == 0 && nshared == 0)
#define L_REFUSED (marked || exists && !SHARING_LETS(RD | WR, ALL))

/* one delete_round: the lock again, marked_for_deletion, H2 once, the mark under the lock;
   result is what refused it */
inline delete_round() {
    if
    :: d_step { EXCLUSIVE_FREE -> excl = me }
       if
#ifndef BLIND_TO_OTHERS_MARK
       :: d_step { marked -> excl = 0; marked_any = true }     /* another updater's mark */
#endif
       :: d_step { CAN_OPEN(DL, ALL) -> open_handle(DL, ALL); h2 = true }
          d_step { marked = true; marked_any = true }
          excl = 0;
          d_step { close_handle(DL, ALL); h2 = false }
       :: else ->
          d_step {
              if :: marked -> result = DENIED :: else -> result = KEPT fi;
              excl = 0 }
       fi
    :: else -> result = KEPT
    fi
}

proctype updater(byte me) {
    bool l, h2, made, marked_any, in_session;
    byte result;

    {
    /* begin */
open_lock_file:
    do
    :: d_step { !L_REFUSED ->
           if :: !exists -> exists = true; access_open = false; made = true :: else -> made = false fi;
           open_handle(RD | WR, ALL); l = true }
       break
    :: L_REFUSED -> goto returned                       /* refused until the deadline */
    od;
#ifdef GIVE_ACCESS_BEFORE_LOCK
    access_open = true;
#endif
lock_byte_zero:
    do
    :: d_step { EXCLUSIVE_FREE -> excl = me }
       break
    :: !EXCLUSIVE_FREE ->                               /* refused until the deadline */
       if
       :: made -> delete_round()
       :: else
       fi;
       d_step { close_handle(RD | WR, ALL); l = false }
       goto returned
    od;
check_not_deleted:
    if
    :: d_step { marked -> excl = 0; close_handle(RD | WR, ALL); l = false }
       if
       :: goto open_lock_file
       :: goto returned                                /* the deadline */
       fi
    :: else
    fi;
give_access_back:
    d_step {
#ifndef GIVE_ACCESS_BEFORE_LOCK
        access_open = true;
#endif
        /* the session: every look now meets this lock, and the file is its own */
        in_session = true; session_killed = false; own_here = own_here | BIT(me); made = false }
    assert(excl == me && !marked);

    /* end */
#ifndef CLOSE_ACCESS_AFTER_UNLOCK
take_access_away:
    access_open = false;
#endif
#ifdef SUCCESS_WITHOUT_DELETE
    result = OK;
#endif
#ifdef UNLOCK_WHILE_A_LOOK_IS_OPEN
    /* that kit had no grace, and its deadline, seconds, comes by the grace assumption only
       once a look open at the unlock is closed */
    d_step { excl = 0; in_session = false; look_in_grace[me] = look_open }
    goto delete_lock_file;
#endif
open_for_delete:
    look_in_grace[me] = look_open;                      /* t0: the grace begins */
    do
    :: d_step { CAN_OPEN(DL, ALL) -> open_handle(DL, ALL); h2 = true; in_session = false }
       break
    :: d_step { !CAN_OPEN(DL, ALL) && !look_in_grace[me] ->
        /* GRACE: a look that is open when the grace begins is closed before it ends, so the
           grace is over only after a refusal met when no such look is open. looks last
           microseconds and the grace a second, but Windows promises no bound on how long a
           thread may be kept from running.  a refusal of a marked file sleeps the grace out
           without asking again: the same, as a marked file stays so while L is open */
           in_session = false;
#ifndef SUCCESS_WITHOUT_DELETE
           if :: marked -> result = DENIED :: else -> result = KEPT fi
#endif
           }
        goto wait_out_grace
    od;
    atomic { marked = true; marked_any = true }
    excl = 0;
#ifdef CLOSE_ACCESS_AFTER_UNLOCK
    access_open = false;
#endif
    d_step { close_handle(DL, ALL); h2 = false }
    goto delete_lock_file;
wait_out_grace:
    excl = 0;
#ifdef CLOSE_ACCESS_AFTER_UNLOCK
    access_open = false;
#endif

delete_lock_file:
    do
    :: marked_any -> break
    :: !marked_any && result != 0 && !look_in_grace[me] -> break
        /* the deadline, after a refused try (the grace's or a round's); no look of the
           grace is open by then */
    :: !marked_any -> delete_round()
    od;

close_lock_file:
    atomic { close_handle(RD | WR, ALL); l = false }

wait_for_own_file_gone:
    if
    :: marked_any ->
       if
       :: (own_here & BIT(me)) == 0 -> result = OK
       :: (own_here & BIT(me)) != 0 -> result = PENDING       /* the deadline */
       fi
    :: else
    fi;
    /* an end reports success only when its own file is gone */
    assert(result != OK || (own_here & BIT(me)) == 0);
    /* an end that fails without a mark was refused by someone who keeps the file: a lock on
       byte 0 or a handle that shares no delete, never the mark of a file that goes as L
       closes */
    assert(result != DENIED);

returned:
    skip;
    d_step {
        if :: l -> close_handle(RD | WR, ALL) :: else fi;
        if :: h2 -> close_handle(DL, ALL) :: else fi;
        own_here = own_here & ~BIT(me);
        l = false; h2 = false; made = false; marked_any = false; in_session = false; result = 0;
        if :: me == 1 -> kill = 2 :: else fi;
        ended++ }
    } unless {
        d_step { kill == 1 && me == 1 ->
            /* killed: windows closes the handles, and the locks go with them */
            if :: l -> close_handle(RD | WR, ALL) :: else fi;
            if :: h2 -> close_handle(DL, ALL) :: else fi;
            if :: excl == me -> excl = 0 :: else fi;
            if :: in_session -> session_killed = true :: else fi;
            own_here = own_here & ~BIT(me);
            l = false; h2 = false; made = false; marked_any = false; in_session = false; result = 0;
            killed = true; kill = 2;
            ended++ }
    }
}

/* the local user: users' rights, so no delete access, and its opens need the file's access */
#define USER_HANDLE(i) \
    :: d_step { !uopen[i] && USERS_CAN_OPEN(RD, RD | WR) -> \
           open_handle(RD, RD | WR); uopen[i] = true; ushares_delete[i] = false; user_opened = true } \
    :: d_step { !uopen[i] && USERS_CAN_OPEN(RD, ALL) -> \
           open_handle(RD, ALL); uopen[i] = true; ushares_delete[i] = true; user_opened = true } \
    :: d_step { uopen[i] && ulock[i] == 0 && excl == 0 -> nshared++; ulock[i] = 1 } \
    :: d_step { uopen[i] && ulock[i] == 0 && EXCLUSIVE_FREE -> excl = USER; ulock[i] = 2 } \
    :: d_step { ulock[i] == 1 -> nshared--; ulock[i] = 0 } \
    :: d_step { ulock[i] == 2 -> excl = 0; ulock[i] = 0 } \
    :: d_step { uopen[i] && ulock[i] == 0 && ushares_delete[i] -> \
           close_handle(RD, ALL); uopen[i] = false; ushares_delete[i] = false } \
    :: d_step { uopen[i] && ulock[i] == 0 && !ushares_delete[i] -> \
           close_handle(RD, RD | WR); uopen[i] = false }

active proctype user() {
    bool uopen[UH], ushares_delete[UH];
    byte ulock[UH];     /* 1 shared, 2 exclusive */
end_at_will:
    do
    USER_HANDLE(0)
    USER_HANDLE(1)
    od
}

init {
    /* no file, or one that an earlier session could not delete: closed, and unmarked */
    if :: skip :: exists = true fi;
    atomic { run updater(1); run updater(2) }
    /* the first updater killed at any moment, or never */
    if
    :: atomic { kill == 0 -> kill = 1 }
    :: ended == NUPD && !look_open
    fi;
    /* once every updater has returned or been killed, no file stays that nobody else had
       open, unless a kill left it */
    (ended == NUPD && !look_open) -> assert(user_opened || killed || !exists)
}
