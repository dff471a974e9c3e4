try {
    throw "hello";
} catch {

}